"""Stand-in for `python3 -m mlx_lm.server`: runs the fake inference server instead.

    python3 -m mlx_lm.server --model MODEL --port P [other mlx_lm.server options, ignored]

The program is $TOLVI_FAKE_INFERENCE_SERVER (a full path) when that is an executable
file, else `fake-inference-server` on PATH; it replaces this process (same pid, so
signals sent to it reach the server) as
`fake-inference-server --model MODEL --port P`. Its FAKE_LLM_* environment switches
apply. Neither program found: a message on stderr, exit 1.

Like the other sim tools: with TOLVI_SIM_DIR set, the call is added to calls.log
("mlx_lm.server" and each argument); `mlx_lm.server.fail` in the sim folder is
printed to stderr and the exit status is 1.
"""

import argparse
import os
import shutil
import sys

import mlx_lm

PROGRAM = "fake-inference-server"


def _server_path():
    path = os.environ.get("TOLVI_FAKE_INFERENCE_SERVER")
    if path and os.path.isfile(path) and os.access(path, os.X_OK):
        return path
    return shutil.which(PROGRAM)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    mlx_lm._log("mlx_lm.server", *argv)
    failure = mlx_lm._read("mlx_lm.server.fail")
    if failure is not None:
        sys.stderr.write(failure)
        return 1

    parser = argparse.ArgumentParser(prog="mlx_lm.server", allow_abbrev=False)
    parser.add_argument("--model")
    parser.add_argument("--port", default="8080")
    parser.add_argument("--host")  # always 127.0.0.1
    args, _ignored = parser.parse_known_args(argv)

    server = _server_path()
    if not server:
        sys.stderr.write("mlx_lm.server: no inference server: set TOLVI_FAKE_INFERENCE_SERVER "
                         "to the fake-inference-server program or put it on PATH\n")
        return 1
    command = [PROGRAM]
    if args.model is not None:
        command += ["--model", args.model]
    command += ["--port", args.port]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp(server, command)


if __name__ == "__main__":
    sys.exit(main())
