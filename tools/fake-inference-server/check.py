#!/usr/bin/env python3
"""Checks the fake inference server from the outside, over raw sockets.

    python3 tools/fake-inference-server/check.py PATH/TO/fake-inference-server

Every case starts its own server on a free port (127.0.0.1) and stops it. Exit status 0
when every case passes; the failures are listed otherwise. Standard library only.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM_PYTHON = os.path.join(ROOT, "sim", "python")
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL", what, flush=True)
    return condition


class Server:
    """The server as a child process; `port` is read from its ready line."""

    def __init__(self, argv, env=None, executable=None):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_LLM_")}
        full_env.update(env or {})
        self.proc = subprocess.Popen(argv, executable=executable, env=full_env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.ready = self.proc.stdout.readline().decode()
        self.port = None
        if " listening on 127.0.0.1:" in self.ready:
            self.port = int(self.ready.split("127.0.0.1:")[1].split()[0])

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def output(self):
        return self.proc.stdout.read().decode()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def start(env=None, argv0=None, extra=()):
    return Server([argv0 or BINARY, "--model", "test-model", "--port", "0", *extra], env)


class Response:
    def __init__(self):
        self.status = None
        self.headers = {}
        self.body = b""
        self.chunks = []       # sizes of the HTTP chunks, in order
        self.portions = []     # (seconds since the request, bytes) per recv()
        self.complete = False  # the message ended as HTTP says it should


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.eof = False
        self.response = None

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            self.eof = True
            return False
        self.response.portions.append((time.monotonic() - self.started, data))
        self.buf += data
        return True

    def _until(self, marker):
        while marker not in self.buf:
            if not self._more():
                return None
        head, self.buf = self.buf.split(marker, 1)
        return head

    def _exactly(self, n):
        while len(self.buf) < n:
            if not self._more():
                return None
        head, self.buf = self.buf[:n], self.buf[n:]
        return head

    def request(self, method, path, body=None, version="1.1", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        lines = ["%s %s HTTP/%s" % (method, path, version), "Host: 127.0.0.1"]
        if body is not None:
            lines += ["Content-Type: application/json", "Content-Length: %d" % len(body)]
        lines += list(headers)
        self.started = time.monotonic()
        self.response = r = Response()
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b""))
        head = self._until(b"\r\n\r\n")
        while head is not None and head.startswith(b"HTTP/1.1 100 "):
            head = self._until(b"\r\n\r\n")
        if head is None:
            return r
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        r.status = int(status_line.split()[1])
        for line in header_lines:
            name, value = line.split(":", 1)
            r.headers[name.strip().lower()] = value.strip()
        if r.headers.get("transfer-encoding") == "chunked":
            while True:
                size_line = self._until(b"\r\n")
                if size_line is None:
                    return r
                size = int(size_line, 16)
                if size == 0:
                    r.complete = self._until(b"\r\n") == b""
                    return r
                data = self._exactly(size + 2)
                if data is None or data[-2:] != b"\r\n":
                    return r
                r.body += data[:-2]
                r.chunks.append(size)
        elif "content-length" in r.headers:
            data = self._exactly(int(r.headers["content-length"]))
            if data is not None:
                r.body, r.complete = data, True
        else:
            while self._more():
                pass
            r.body, self.buf, r.complete = self.buf, b"", True
        return r

    def close(self):
        self.sock.close()


def fetch(port, method, path, body=None, **kw):
    c = Connection(port)
    try:
        return c.request(method, path, body, **kw)
    finally:
        c.close()


def valid_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def events(body, eol=b"\n"):
    """The data payloads of an SSE body; also checks the line ends."""
    out = []
    for block in body.split(eol + eol):
        if block:
            for line in block.split(eol):
                if line.startswith(b"data: "):
                    out.append(line[6:].decode())
    return out


STREAM = {"stream": True, "model": "x",
          "messages": [{"role": "system", "content": "be  brief"},
                       {"role": "user", "content": "say\thello world"},
                       {"role": "user", "content": [{"type": "text", "text": "not counted"}]}]}
PROMPT = 5  # words in STREAM's string contents


def case_endpoints():
    with start() as s:
        check(s.ready.strip() == "fake-inference-server listening on 127.0.0.1:%d (model test-model)" % s.port,
              "ready line: %r" % s.ready)
        c = Connection(s.port)  # everything on one keep-alive connection
        table = [
            ("GET", "/health", None, 200, b'{"status":"ok"}'),
            ("GET", "/health?x=1", None, 200, b'{"status":"ok"}'),
            ("GET", "/v1/models", None, 200,
             b'{"object":"list","data":[{"id":"test-model","object":"model","owned_by":"fake"}]}'),
            ("POST", "/health", "{}", 405, None),
            ("GET", "/v1/chat/completions", None, 405, None),
            ("GET", "/v1/completions", None, 404, None),
            ("POST", "/v1/chat/completions", "not json", 400, None),
            ("POST", "/v1/chat/completions", "[1,2]", 400, None),
        ]
        for method, path, body, status, expected in table:
            r = c.request(method, path, body)
            check(r.status == status and r.complete, "%s %s: %s" % (method, path, r.status))
            if expected is not None:
                check(r.body == expected and r.headers["content-type"] == "application/json",
                      "%s %s body %r" % (method, path, r.body))
        r = c.request("POST", "/v1/chat/completions", dict(STREAM, stream=False))
        answer = json.loads(r.body)
        check(r.headers["content-type"] == "application/json", "non-stream content type")
        check(answer["object"] == "chat.completion" and answer["model"] == "test-model", "non-stream object")
        check(answer["choices"][0]["message"]["content"] == "hello héllo hello héllo hello héllo hello héllo",
              "non-stream content %r" % answer["choices"][0]["message"]["content"])
        check(answer["usage"] == {"prompt_tokens": PROMPT, "completion_tokens": 8, "total_tokens": PROMPT + 8},
              "non-stream usage %r" % answer["usage"])
        # "stream" must be the literal true
        r = c.request("POST", "/v1/chat/completions", dict(STREAM, stream="true"))
        check(r.headers["content-type"] == "application/json", "stream \"true\" is not streamed")
        r = c.request("POST", "/v1/chat/completions", STREAM)
        check(r.complete and r.headers["content-type"] == "text/event-stream; charset=utf-8", "stream headers")
        payloads = events(r.body)
        check(payloads[-1] == "[DONE]", "stream ends with [DONE]")
        chunks = [json.loads(p) for p in payloads[:-1]]
        deltas = [c["choices"][0]["delta"]["content"] for c in chunks if c["choices"]]
        check(deltas == ["hello ", "héllo "] * 4, "deltas %r" % deltas)
        check(chunks[-1]["choices"] == [] and chunks[-1]["usage"] == {
            "prompt_tokens": PROMPT, "completion_tokens": 8, "total_tokens": PROMPT + 8}, "usage event")
        check(len({c["id"] for c in chunks}) == 1 and chunks[0]["id"].startswith("chatcmpl-"), "one id per stream")
        check(c.request("GET", "/health").status == 200, "connection kept alive after a stream")
        c.close()
        check(s.stop() == 0, "SIGTERM: exit status 0")
        log = s.output()
        for line in ("GET /health\n", "POST /v1/chat/completions stream=true\n",
                     "POST /v1/chat/completions stream=false\n", "GET /v1/chat/completions\n"):
            check(line in log, "request log line %r" % line)


def case_chunking():
    with start({"FAKE_LLM_TOKENS": "3"}) as s:
        reference = fetch(s.port, "POST", "/v1/chat/completions", STREAM).body
    check(reference.count(b"\n\n") == 5, "reference: 3 deltas, usage, [DONE]")
    # mode -> (check on the chunk sizes / bodies, description)
    for mode, delay in (("event", "30"), ("byte", "0"), ("split-utf8", "30"), ("all", "30")):
        with start({"FAKE_LLM_TOKENS": "3", "FAKE_LLM_CHUNKING": mode, "FAKE_LLM_DELAY_MS": delay}) as s:
            r = fetch(s.port, "POST", "/v1/chat/completions", STREAM)
        check(r.complete and r.body == reference, "%s: same body as event mode" % mode)
        sizes = r.chunks
        if mode == "event":
            check(sizes == [len(e) + 2 for e in reference.split(b"\n\n")[:-1]], "event: one chunk per event")
            check(len(r.portions) >= 5, "event: events arrive apart (%d reads)" % len(r.portions))
        elif mode == "byte":
            check(set(sizes) == {1} and len(sizes) == len(reference), "byte: one chunk per byte")
        elif mode == "split-utf8":
            pieces, at = [], 0
            for n in sizes:
                pieces.append(r.body[at:at + n])
                at += n
            mid_char = [p for p in pieces if p[-1] >= 0xC0]
            mid_line = [p for p in pieces[:-1] if not p.endswith(b"\n")]
            check(len(mid_char) >= 1, "split-utf8: a write ends inside a character")
            check(len(mid_line) == len(pieces) - 1, "split-utf8: every write but the last ends mid-line")
            check(any(b"\n\ndata: " in p for p in pieces), "split-utf8: a write carries a line end and more")
            check(not all(valid_utf8(p) for p in pieces), "split-utf8: some write is not valid UTF-8 on its own")
            check(len(r.portions) >= len(pieces), "split-utf8: writes arrive apart (%d reads, %d writes)"
                  % (len(r.portions), len(pieces)))
        elif mode == "all":
            check(sizes == [len(reference)], "all: one chunk")


def case_stream_switches():
    table = [
        # env, check(body) -> bool, what
        ({"FAKE_LLM_CRLF": "1"}, lambda b: b.count(b"\r\n\r\n") == 10 and b"\n\n" not in b.replace(b"\r\n", b""),
         "CRLF line ends"),
        ({"FAKE_LLM_COMMENT": "1"}, lambda b: b.startswith(b": keep-alive\n\n") and len(events(b)) == 10,
         "comment line first"),
        ({"FAKE_LLM_NO_USAGE": "1"}, lambda b: b"usage" not in b and events(b)[-1] == "[DONE]" and len(events(b)) == 9,
         "no usage event"),
        ({"FAKE_LLM_NO_DONE": "1"}, lambda b: b"[DONE]" not in b and "usage" in events(b)[-1], "no [DONE]"),
        ({"FAKE_LLM_TOKENS": "0"}, lambda b: len(events(b)) == 2 and '"completion_tokens":0' in events(b)[0],
         "zero tokens"),
        ({"FAKE_LLM_TEXT": " a  \"q\" ", "FAKE_LLM_TOKENS": "3"},
         lambda b: [json.loads(e)["choices"][0]["delta"]["content"] for e in events(b)[:3]] == ["a ", '"q" ', "a "],
         "FAKE_LLM_TEXT words, JSON-escaped"),
    ]
    for env, ok, what in table:
        with start(env) as s:
            r = fetch(s.port, "POST", "/v1/chat/completions", STREAM)
        check(r.complete and ok(r.body), "%s: %r" % (what, r.body[:200]))
    with start({"FAKE_LLM_NO_USAGE": "1"}) as s:
        r = fetch(s.port, "POST", "/v1/chat/completions", dict(STREAM, stream=False))
    check("usage" not in json.loads(r.body), "NO_USAGE: non-stream answer without usage")


def case_die_after():
    for mode in ("event", "split-utf8", "all", "byte"):
        for n, expected in ((0, 0), (2, 2)):
            with start({"FAKE_LLM_DIE_AFTER": str(n), "FAKE_LLM_CHUNKING": mode}) as s:
                r = fetch(s.port, "POST", "/v1/chat/completions", STREAM)
                status = s.proc.wait(timeout=5)
            got = len(events(r.body))
            check(r.status == 200 and not r.complete and got == expected
                  and r.body.endswith(b"\n\n" if n else b""),
                  "DIE_AFTER=%d %s: %d whole events, complete=%s" % (n, mode, got, r.complete))
            check(status == 3, "DIE_AFTER=%d %s: exit status %s" % (n, mode, status))


def case_errors_and_health():
    with start({"FAKE_LLM_ERROR_STATUS": "429", "FAKE_LLM_ERROR_BODY": "slow down"}) as s:
        for stream in (True, False):
            r = fetch(s.port, "POST", "/v1/chat/completions", dict(STREAM, stream=stream))
            check(r.status == 429 and r.body == b"slow down" and r.headers["content-type"].startswith("text/plain"),
                  "ERROR_STATUS stream=%s: %s %r" % (stream, r.status, r.body))
        check(fetch(s.port, "GET", "/health").status == 200, "ERROR_STATUS leaves /health alone")
    with start({"FAKE_LLM_UNHEALTHY": "1"}) as s:
        check(fetch(s.port, "GET", "/health").status == 503, "UNHEALTHY: 503")
    folder = tempfile.mkdtemp()
    try:
        flag = os.path.join(folder, "sick")
        with start({"FAKE_LLM_HEALTH_FILE": flag}) as s:
            seen = [fetch(s.port, "GET", "/health").status]
            open(flag, "w").close()
            seen.append(fetch(s.port, "GET", "/health").status)
            os.remove(flag)
            seen.append(fetch(s.port, "GET", "/health").status)
        check(seen == [200, 503, 200], "HEALTH_FILE flips health: %r" % seen)
    finally:
        shutil.rmtree(folder)
    for env in ({"FAKE_LLM_TOKENS": "x"}, {"FAKE_LLM_CHUNKING": "lines"}, {"FAKE_LLM_ERROR_STATUS": "42"}):
        with start(env) as s:
            check(s.proc.wait(timeout=5) == 2 and s.port is None, "bad switch %r: exit 2" % env)


def case_lifecycle():
    # Startup delay: refused until the ready line.
    began = time.monotonic()
    with start({"FAKE_LLM_STARTUP_MS": "400"}) as s:
        check(time.monotonic() - began >= 0.4 and s.port, "STARTUP_MS delays the ready line")
        check(s.stop(signal.SIGINT) == 0, "SIGINT: exit status 0")
    with start({"FAKE_LLM_IGNORE_SIGTERM": "1"}) as s:
        s.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        check(s.proc.poll() is None and fetch(s.port, "GET", "/health").status == 200, "IGNORE_SIGTERM: still serving")
        check(s.stop(signal.SIGKILL) == -signal.SIGKILL, "SIGKILL ends it")
    # A stream in progress does not hold up SIGTERM.
    with start({"FAKE_LLM_DELAY_MS": "200", "FAKE_LLM_TOKENS": "100"}) as s:
        c = Connection(s.port)
        c.sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n{\"stream\":true}")
        c.sock.recv(100)
        check(s.stop() == 0, "SIGTERM during a stream: exit 0")
        c.close()
    # Port taken: exit 1.
    with start() as first:
        with Server([BINARY, "--model", "m", "--port", str(first.port)]) as second:
            check(second.proc.wait(timeout=5) == 1 and b"cannot listen" in second.proc.stderr.read(),
                  "port in use: exit 1")
    # HTTP/1.0: the stream is a plain body ended by closing.
    with start({"FAKE_LLM_TOKENS": "2"}) as s:
        r = fetch(s.port, "POST", "/v1/chat/completions", STREAM, version="1.0")
        check(r.status == 200 and "transfer-encoding" not in r.headers and events(r.body)[-1] == "[DONE]",
              "HTTP/1.0 stream")
        r = fetch(s.port, "POST", "/v1/chat/completions", STREAM, headers=["Expect: 100-continue"])
        check(r.status == 200 and r.complete and b"HTTP/1.1 100 Continue\r\n\r\n" in r.portions[0][1],
              "Expect: 100-continue")


def case_command_lines():
    folder = tempfile.mkdtemp()
    try:
        vllm = os.path.join(folder, "vllm-mlx")
        os.symlink(os.path.abspath(BINARY), vllm)
        with Server([vllm, "serve", "org/Some-Model-4bit", "--port", "0", "--continuous-batching"]) as s:
            check(s.port and fetch(s.port, "GET", "/v1/models").body.find(b'"id":"org/Some-Model-4bit"') > 0,
                  "vllm-mlx serve MODEL --port P --continuous-batching: %r" % s.ready)
        with Server([BINARY, "serve", "M", "--port=0", "--host", "127.0.0.1", "--max-tokens", "9"]) as s:
            check(s.port is not None, "serve MODEL, --port=P, unknown options ignored")
        for argv in ([vllm, "--model", "M", "--port", "0"], [BINARY, "--port", "0"], [BINARY, "--model"],
                     [BINARY, "--model", "m", "--port", "70000"]):
            with Server(argv) as s:
                check(s.proc.wait(timeout=5) == 2, "usage error exit 2: %r" % argv[1:])

        # python3 -m mlx_lm.server: found through the variable, then on PATH, else exit 1.
        sim = os.path.join(folder, "sim")
        env = {"PYTHONPATH": SIM_PYTHON, "TOLVI_FAKE_INFERENCE_SERVER": os.path.abspath(BINARY),
               "TOLVI_SIM_DIR": sim, "PATH": "/usr/bin:/bin"}
        argv = [sys.executable, "-m", "mlx_lm.server", "--model", "M", "--port", "0", "--trust-remote-code",
                "--log-level", "INFO"]
        with Server(argv, env) as s:
            check(s.port and fetch(s.port, "GET", "/health").status == 200, "mlx_lm.server via variable: %r" % s.ready)
            with open("/proc/%d/cmdline" % s.proc.pid, "rb") as f:
                check(f.read().split(b"\0")[0] == b"fake-inference-server", "mlx_lm.server execs in place")
            check(s.stop() == 0, "mlx_lm.server: SIGTERM reaches the server")
        with open(os.path.join(sim, "calls.log")) as f:
            check("mlx_lm.server\t--model\tM\t--port\t0\t--trust-remote-code" in f.read(), "calls.log line")
        bindir = os.path.join(folder, "bin")
        os.mkdir(bindir)
        shutil.copy(BINARY, os.path.join(bindir, "fake-inference-server"))
        with Server(argv, dict(env, TOLVI_FAKE_INFERENCE_SERVER="", PATH=bindir + ":/usr/bin:/bin")) as s:
            check(s.port is not None, "mlx_lm.server via PATH")
        with Server(argv, dict(env, TOLVI_FAKE_INFERENCE_SERVER=os.path.join(folder, "missing"))) as s:
            check(s.proc.wait(timeout=5) == 1 and b"fake-inference-server" in s.proc.stderr.read(),
                  "mlx_lm.server without a server: exit 1")
        with open(os.path.join(sim, "mlx_lm.server.fail"), "w") as f:
            f.write("no GPU\n")
        with Server(argv, env) as s:
            check(s.proc.wait(timeout=5) == 1 and s.proc.stderr.read() == b"no GPU\n", "mlx_lm.server.fail")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: check.py PATH/TO/fake-inference-server")
    BINARY = sys.argv[1]
    for case in (case_endpoints, case_chunking, case_stream_switches, case_die_after, case_errors_and_health,
                 case_lifecycle, case_command_lines):
        print(case.__name__, flush=True)
        case()
    print("%d failures" % len(FAILURES))
    sys.exit(1 if FAILURES else 0)
