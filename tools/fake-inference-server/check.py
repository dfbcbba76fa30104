#!/usr/bin/env python3
"""Checks the fake inference server from the outside, over raw sockets.

    python3 tools/fake-inference-server/check.py PATH/TO/fake-inference-server

Every case starts its own server on a free port (127.0.0.1) and stops it. Exit status 0
when every case passes; the failures are listed otherwise. Standard library only.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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
    """The server as a child process; `port` is read from its ready line, and the lines before it
    are kept in `preamble`."""

    def __init__(self, argv, env=None, executable=None):
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith("FAKE_LLM_") and k != "VLLM_MLX_SIMPLE_ENGINE_LOCK_ADMISSION"}
        full_env.update(env or {})
        self.proc = subprocess.Popen(argv, executable=executable, env=full_env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.preamble = []
        self.ready = self.proc.stdout.readline().decode()
        while self.ready and " listening on " not in self.ready:
            self.preamble.append(self.ready)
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

    def errors(self):
        """Everything on stderr; only once the server has ended."""
        return self.proc.stderr.read().decode()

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
        self.head = ""         # status line and header lines, as sent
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
        r.head = head.decode("latin-1")
        status_line, *header_lines = r.head.split("\r\n")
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
        # max_tokens caps a whole answer (a one-token warm-up comes back at once)
        r = c.request("POST", "/v1/chat/completions", dict(STREAM, stream=False, max_tokens=1))
        answer = json.loads(r.body)
        check(answer["choices"][0]["message"]["content"] == "hello" and answer["usage"]["completion_tokens"] == 1,
              "max_tokens 1: %r" % answer)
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
    for env in ({"FAKE_LLM_TOKENS": "x"}, {"FAKE_LLM_CHUNKING": "lines"}, {"FAKE_LLM_ERROR_STATUS": "42"},
                # an unknown flavour, and switches the flavour has no use for
                {"FAKE_LLM_FLAVOR": "mlx"}, {"FAKE_LLM_REASONING": "1"}, {"FAKE_LLM_STREAM_ERROR_AFTER": "1"},
                {"FAKE_LLM_FLAVOR": "mlx-lm", "FAKE_LLM_NO_USAGE": "1"},
                {"FAKE_LLM_FLAVOR": "mlx-lm", "FAKE_LLM_CHUNKING": "byte"},
                {"FAKE_LLM_FLAVOR": "vllm-mlx", "FAKE_LLM_LOAD_FAIL": "1"},
                {"FAKE_LLM_FLAVOR": "mlx-lm", "FAKE_LLM_KEEPALIVE_MS": "100"}):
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
        os.remove(os.path.join(sim, "mlx_lm.server.fail"))
        with Server(argv, dict(env, FAKE_LLM_FLAVOR="mlx-lm")) as s:
            r = fetch(s.port, "GET", "/health")
            check(len(s.preamble) == 1 and "deprecated" in s.preamble[0] and r.head.startswith("HTTP/1.0 200 OK"),
                  "mlx_lm.server with FAKE_LLM_FLAVOR=mlx-lm: %r %r" % (s.preamble, r.head))
    finally:
        shutil.rmtree(folder)


# ---- the flavours ------------------------------------------------------------------------------

MLX_KEYS = ["id", "system_fingerprint", "object", "model", "created", "choices"]
MLX_HEAD = ["Server", "Date", "Content-type", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
            "Access-Control-Allow-Headers"]


def flavour(name, env=None, extra=()):
    return start(dict(env or {}, FAKE_LLM_FLAVOR=name), extra=extra)


def header_names(r):
    return [line.split(":", 1)[0] for line in r.head.split("\r\n")[1:]]


def chat(model="test-model", **members):
    """A chat request of 3 prompt words; members given as None are left out."""
    body = {"model": model, "messages": [{"role": "user", "content": "say hello world"}]}
    body.update(members)
    return {k: v for k, v in body.items() if v is not None}


def chunks_of(r):
    payloads = events(r.body)
    return [json.loads(p) for p in payloads if p != "[DONE]"], payloads


def in_thread(function, *args, **kw):
    result = []
    thread = threading.Thread(target=lambda: result.append((function(*args, **kw), time.monotonic())))
    thread.start()
    return thread, result


def case_mlx_lm_stream():
    with flavour("mlx-lm", {"FAKE_LLM_TOKENS": "3"}) as s:
        check(s.preamble == ["Calling `python -m mlx_lm.server...` directly is deprecated. Use `mlx_lm.server...` or "
                             "`python -m mlx_lm server ...` instead.\n"], "mlx-lm: deprecation line first: %r" % s.preamble)
        r = fetch(s.port, "POST", "/v1/chat/completions", chat(stream=True))
        check(r.head.startswith("HTTP/1.0 200 OK\r\n") and header_names(r) == MLX_HEAD[:3] + ["Cache-Control"] + MLX_HEAD[3:]
              and r.headers["content-type"] == "text/event-stream", "mlx-lm stream head: %r" % r.head)
        check(r.body.startswith(b": keepalive 0/3\n\n: keepalive 2/3\n\n: keepalive 3/3\n\ndata: "),
              "mlx-lm: keepalive comments before the first event: %r" % r.body[:80])
        chunks, payloads = chunks_of(r)
        check(payloads[-1] == "[DONE]" and r.body.endswith(b"\n\ndata: [DONE]\n\n"), "mlx-lm: [DONE] last")
        check(all(p == json.dumps(json.loads(p)) for p in payloads[:-1]) and b"\\u00e9" in r.body
              and "é".encode() not in r.body, "mlx-lm: events in json.dumps form, ASCII only: %r" % payloads[0])
        check(all(list(c) == MLX_KEYS and c["object"] == "chat.completion.chunk" and c["model"] == "test-model"
                  for c in chunks) and len({c["id"] for c in chunks}) == 1, "mlx-lm: event members")
        deltas = [(c["choices"][0]["delta"], c["choices"][0]["finish_reason"]) for c in chunks]
        check(deltas == [({"role": "assistant", "content": "hello "}, None), ({"role": "assistant", "content": "héllo "}, None),
                         ({"role": "assistant", "content": "hello "}, None), ({"role": "assistant"}, "stop")],
              "mlx-lm deltas %r" % deltas)
        check(b"usage" not in r.body, "mlx-lm: no usage unless asked for")

        usage = {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7, "prompt_tokens_details": {"cached_tokens": 0}}
        table = [
            # request, usage event, finish_reason, model in the events, ends in [DONE]
            (chat(stream=True, stream_options={"include_usage": True}), usage, "stop", "test-model", True),
            (chat(stream=True, max_tokens=2, stream_options={"include_usage": True}),
             dict(usage, completion_tokens=2, total_tokens=5), "length", "test-model", True),
            (chat(stream=True, max_tokens=3), None, "length", "test-model", True),  # no room for the EOS token
            (chat(stream=True, stream_options={"include_usage": False}), None, "stop", "test-model", True),
            (chat(model=None, stream=True), None, "stop", "default_model", True),
            (chat(stream=True, stream_options={}), None, "stop", "test-model", False),  # KeyError after the last event
        ]
        for body, want_usage, finish, model, done in table:
            r = fetch(s.port, "POST", "/v1/chat/completions", body)
            chunks, payloads = chunks_of(r)
            usage_events = [c for c in chunks if c["choices"] == []]
            got_usage = usage_events[0]["usage"] if usage_events else None
            last = [c for c in chunks if c["choices"]][-1]["choices"][0]
            check(got_usage == want_usage and (not usage_events or (usage_events[0]["object"] == "chat.completion"
                                                                     and list(usage_events[0])[:6] == MLX_KEYS)),
                  "mlx-lm %r: usage %r" % (body, got_usage))
            check(last["finish_reason"] == finish and last["delta"] == {"role": "assistant"}
                  and all(c["model"] == model for c in chunks) and (payloads[-1] == "[DONE]") == done,
                  "mlx-lm %r: %r %r" % (body, last, payloads[-1]))
        check(s.stop() == -signal.SIGTERM, "mlx-lm: SIGTERM ends it as Python's default action does")
        err = s.errors()
    check("KeyError: 'include_usage'" in err, "mlx-lm: stream_options without include_usage: a traceback")
    check(re.search(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - Starting httpd at 127\.0\.0\.1 on port %d\.\.\.$"
                    % s.port, err, re.M) and "UserWarning: mlx_lm.server is not recommended" in err,
          "mlx-lm start-up lines: %r" % err[:400])
    access = re.findall(r'^127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4} \d\d:\d\d:\d\d\] "POST /v1/chat/completions HTTP/1\.1" 200 -$',
                        err, re.M)
    check(len(access) == 7 and err.count("- INFO - Prompt processing progress: 3/3\n") == 7,
          "mlx-lm: access and progress lines per request (%d)" % len(access))


def case_mlx_lm_answers():
    folder = tempfile.mkdtemp()
    try:
        hub = os.path.join(folder, "hub")
        for name, files in (("models--org--Full-4bit", ["config.json", "model.safetensors.index.json", "tokenizer_config.json"]),
                            ("models--org--Single", ["config.json", "model.safetensors", "tokenizer_config.json"])):
            os.makedirs(os.path.join(hub, name, "refs"))
            with open(os.path.join(hub, name, "refs", "main"), "w") as f:
                f.write("abc123")
            os.makedirs(os.path.join(hub, name, "snapshots", "abc123"))
            for file in files:
                open(os.path.join(hub, name, "snapshots", "abc123", file), "w").close()
        log = os.path.join(folder, "requests.log")
        with flavour("mlx-lm", {"FAKE_LLM_TOKENS": "3", "HF_HUB_CACHE": hub, "FAKE_LLM_REQUEST_LOG": log}) as s:
            table = [
                ("GET", "/health", None, 200, b'{"status": "ok"}'),
                ("GET", "/nothing", None, 404, b"Not Found"),
                ("POST", "/v1/chat/completions", "not json", 400,
                 b'{"error": "Invalid JSON in request body: Expecting value: line 1 column 1 (char 0)"}'),
                ("POST", "/v1/chat/completions", '{"a": 1} x', 400,
                 b'{"error": "Invalid JSON in request body: Extra data: line 1 column 10 (char 9)"}'),
                ("POST", "/v1/chat/completions", "[1]", 400, b'{"error": "Request should be a JSON dictionary"}'),
            ]
            for method, path, body, status, expected in table:
                r = fetch(s.port, method, path, body)
                check(r.head.startswith("HTTP/1.0 %d " % status) and header_names(r) == MLX_HEAD and r.body == expected,
                      "mlx-lm %s %s %r: %r %r" % (method, path, body, r.head, r.body))
            models = json.loads(fetch(s.port, "GET", "/v1/models").body)
            check([(m["id"], sorted(m)) for m in models["data"]] == [("org/Full-4bit", ["created", "id", "object"])],
                  "mlx-lm /v1/models lists the cached models with an index: %r" % models)

            r = fetch(s.port, "POST", "/v1/chat/completions", chat())
            answer = json.loads(r.body)
            check(r.head.startswith("HTTP/1.0 200 OK") and header_names(r) == MLX_HEAD + ["Content-Length"]
                  and r.body.decode() == json.dumps(answer) and list(answer) == MLX_KEYS + ["usage"],
                  "mlx-lm non-stream head and form: %r" % r.head)
            check(answer["choices"] == [{"index": 0, "finish_reason": "stop",
                                         "message": {"role": "assistant", "content": "hello héllo hello "}}]
                  and answer["usage"]["completion_tokens"] == 4, "mlx-lm non-stream answer %r" % answer)

            # A bad parameter: the connection closes and nothing at all comes back.
            for body in (chat(max_tokens="10"), chat(max_tokens=-1), chat(temperature=-0.5), {"model": "test-model"}):
                r = fetch(s.port, "POST", "/v1/chat/completions", body)
                check(r.status is None and r.portions == [], "mlx-lm %r: no answer, got %r" % (body, r.head))
            # Another model: the server tries to load it and fails; the next request gets the served one again.
            r = fetch(s.port, "POST", "/v1/chat/completions", chat(model="other/model", stream=True))
            check(r.status == 404 and "other/model" in json.loads(r.body)["error"], "mlx-lm other model: %r" % r.body)
            check(fetch(s.port, "POST", "/v1/chat/completions", chat()).status == 200, "mlx-lm: served model again")
            fetch(s.port, "POST", "/v1/chat/completions", '{"model": "test-model",\n"messages": []}')
            s.stop()
            err = s.errors()
        for needle, times in (("ValueError: max_tokens must be a non-negative integer\n", 2),
                              ("ValueError: temperature must be a non-negative float\n", 1), ("\nAssertionError\n", 1),
                              ("Exception occurred during processing of request from ('127.0.0.1', ", 4),
                              ("- INFO - Loading model other/model\n", 1), ("- ERROR - JSONDecodeError: ", 2)):
            check(err.count(needle) == times, "mlx-lm stderr: %r %d times, not %d" % (needle, times, err.count(needle)))
        with open(log) as f:
            logged = f.read().split("\n")
        check(len(logged) == 12 and logged[0] == "not json" and logged[-2] == '{"model": "test-model", "messages": []}'
              and json.loads(logged[3]) == chat(), "REQUEST_LOG: one line per chat body: %r" % logged)
    finally:
        shutil.rmtree(folder)


def case_mlx_lm_loading_and_breaks():
    began = time.monotonic()
    with flavour("mlx-lm", {"FAKE_LLM_STARTUP_MS": "700", "FAKE_LLM_TOKENS": "2"}) as s:
        check(time.monotonic() - began < 0.5 and fetch(s.port, "GET", "/health").status == 200,
              "mlx-lm: /health answers while the model loads")
        r = fetch(s.port, "POST", "/v1/chat/completions", chat(stream=True))
        check(r.status == 200 and time.monotonic() - began >= 0.7, "mlx-lm: a chat request waits for the load")
    with flavour("mlx-lm", {"FAKE_LLM_LOAD_FAIL": "1"}) as s:
        c = Connection(s.port)
        c.sock.settimeout(0.5)
        body = json.dumps(chat(stream=True)).encode()
        c.sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        try:
            got = c.sock.recv(100)
        except socket.timeout:
            got = None
        check(got is None, "LOAD_FAIL: a chat request gets nothing, the connection stays open (%r)" % got)
        check(fetch(s.port, "GET", "/health").status == 200, "LOAD_FAIL: /health still 200")
        c.close()
        s.stop(signal.SIGINT)
        check("Exception in thread Thread-1 (_generate):\nTraceback (most recent call last):\n" in s.errors(),
              "LOAD_FAIL: the loading thread's traceback")
    # A crash and an exception mid-stream both end the body cleanly, without [DONE].
    for env, lives in (({"FAKE_LLM_DIE_AFTER": "2"}, False), ({"FAKE_LLM_STREAM_ERROR_AFTER": "2"}, True)):
        with flavour("mlx-lm", dict(env, FAKE_LLM_TOKENS="5")) as s:
            r = fetch(s.port, "POST", "/v1/chat/completions", chat(stream=True))
            payloads = events(r.body)
            check(r.status == 200 and r.complete and len(payloads) == 2 and r.body.endswith(b"}\n\n"),
                  "mlx-lm %r: two whole events, then a clean end: %r" % (env, r.body[-60:]))
            if lives:
                check(fetch(s.port, "GET", "/health").status == 200, "STREAM_ERROR_AFTER: the server lives")
                s.stop()
                check("RuntimeError: [metal::malloc]" in s.errors(), "STREAM_ERROR_AFTER: a traceback")
            else:
                check(s.proc.wait(timeout=5) == 3, "mlx-lm DIE_AFTER: the process ends")


def case_flavour_thinking_and_tools():
    for name, thought in (("mlx-lm", "reasoning"), ("vllm-mlx", "reasoning_content")):
        with flavour(name, {"FAKE_LLM_TOKENS": "4", "FAKE_LLM_REASONING": "2"}) as s:
            chunks, _ = chunks_of(fetch(s.port, "POST", "/v1/chat/completions", chat(stream=True)))
            kinds = [sorted(k for k in c["choices"][0]["delta"] if k != "role") for c in chunks if c["choices"]]
            check([k for k in kinds if k] == [[thought], [thought], ["content"], ["content"]],
                  "%s REASONING=2: %r" % (name, kinds))
            message = json.loads(fetch(s.port, "POST", "/v1/chat/completions", chat()).body)["choices"][0]["message"]
            check(message[thought] == "hello héllo " and message["content"] == "hello héllo ", "%s: %r" % (name, message))
        with flavour(name, {"FAKE_LLM_TOKENS": "3", "FAKE_LLM_TOOL_CALL": "1"}) as s:
            tools = [{"type": "function", "function": {"name": "lookup", "parameters": {}}}]
            chunks, _ = chunks_of(fetch(s.port, "POST", "/v1/chat/completions", chat(stream=True, tools=tools)))
            choices = [c["choices"][0] for c in chunks if c["choices"]]
            calls = [call for ch in choices for call in ch["delta"].get("tool_calls", [])]
            check(len(calls) == 1 and calls[0]["type"] == "function" and calls[0]["function"]["name"] == "lookup"
                  and isinstance(json.loads(calls[0]["function"]["arguments"]), dict)
                  and not any("content" in ch["delta"] for ch in choices), "%s TOOL_CALL: %r" % (name, choices))
            check(choices[-1]["finish_reason"] == "tool_calls", "%s TOOL_CALL finish_reason" % name)


def case_vllm_stream():
    with flavour("vllm-mlx", {"FAKE_LLM_TOKENS": "3"}, extra=("--continuous-batching",)) as s:
        c = Connection(s.port)  # everything on one keep-alive connection
        r = c.request("POST", "/v1/chat/completions", chat(stream=True))
        check(r.head.startswith("HTTP/1.1 200 OK\r\n") and header_names(r) == ["date", "server", "content-type", "Transfer-Encoding"]
              and r.headers["server"] == "uvicorn" and r.headers["content-type"] == "text/event-stream; charset=utf-8",
              "vllm stream head: %r" % r.head)
        check(r.complete and r.chunks == [len(e) + 2 for e in r.body.split(b"\n\n")[:-1]], "vllm: one chunk per event")
        chunks, payloads = chunks_of(r)
        check(all(p == json.dumps(json.loads(p), separators=(",", ":"), ensure_ascii=False) for p in payloads[:-1])
              and "héllo".encode() in r.body, "vllm: compact JSON, raw UTF-8")
        check(payloads[-1] == "[DONE]" and all(ch["model"] == "test-model" for ch in chunks), "vllm: [DONE], served model")
        got = [(ch["choices"][0]["delta"], ch["choices"][0]["finish_reason"], ch["usage"]) for ch in chunks]
        check(got == [({"role": "assistant"}, None, None), ({"content": "hello "}, None, None),
                      ({"content": "héllo "}, None, None), ({"content": "hello "}, None, None),
                      ({}, "stop", {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7})],
              "vllm chunks %r" % got)

        r = c.request("POST", "/v1/chat/completions", chat(stream=True, max_tokens=2, stream_options={"include_usage": True}))
        chunks, payloads = chunks_of(r)
        usage = {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5}
        check([(ch["choices"], ch["usage"]) for ch in chunks[-2:]] == [
            ([{"index": 0, "delta": {"content": "héllo "}, "finish_reason": "length"}], usage), ([], usage)]
              and payloads[-1] == "[DONE]", "vllm length: content and usage together, then the usage chunk: %r" % chunks[-2:])

        table = [
            (chat(model="other/model"), 404, {"detail": "The model `other/model` does not exist. Available model: `test-model`"}),
            ({"model": "test-model"}, 422, lambda d: [(e["type"], e["loc"]) for e in d["detail"]] == [("missing", ["body", "messages"])]),
            ({"messages": []}, 422, lambda d: [(e["type"], e["loc"]) for e in d["detail"]] == [("missing", ["body", "model"])]),
            ("{oops", 422, lambda d: d["detail"][0]["type"] == "json_invalid" and d["detail"][0]["loc"] == ["body", 1]),
            (chat(max_tokens=0), 422, lambda d: d["detail"][0]["type"] == "greater_than"),
        ]
        for body, status, expected in table:
            r = c.request("POST", "/v1/chat/completions", body)
            got = json.loads(r.body)
            check(r.status == status and r.complete and header_names(r) == ["date", "server", "content-length", "content-type"]
                  and (expected(got) if callable(expected) else got == expected), "vllm %r: %s %r" % (body, r.status, got))
        r = c.request("GET", "/health")
        health = json.loads(r.body)
        check(r.status == 200 and "content-length" in r.headers and health["status"] == "healthy"
              and health["model_name"] == "test-model" and health["engine_type"] == "batched", "vllm /health %r" % health)
        c.close()
        check(s.stop() == 0, "vllm: SIGTERM, exit 0")
        out, err = s.output(), s.errors()
    check(re.search(r'^INFO:     127\.0\.0\.1:\d+ - "POST /v1/chat/completions HTTP/1\.1" 404 Not Found$', out, re.M)
          and out.count("/health HTTP/1.1\" 200 OK\n") == 1, "vllm: access log on stdout: %r" % out)
    startup = ["INFO:     Started server process [%d]" % s.proc.pid, "INFO:     Waiting for application startup.",
               "INFO:     Application startup complete.",
               "INFO:     Uvicorn running on http://127.0.0.1:%d (Press CTRL+C to quit)" % s.port]
    lines = err.split("\n")
    check(lines[1:5] == startup and "INFO:vllm_mlx.server:[REQUEST] POST /v1/chat/completions stream=True" in lines
          and any(line.startswith("INFO:vllm_mlx.server:Chat completion (stream): 4 tokens in ") for line in lines),
          "vllm: INFO logging on stderr: %r" % lines[:8])


def case_vllm_breaks():
    with flavour("vllm-mlx", {"FAKE_LLM_TOKENS": "5", "FAKE_LLM_STREAM_ERROR_AFTER": "2"}) as s:
        r = fetch(s.port, "POST", "/v1/chat/completions", chat(stream=True))
        chunks, payloads = chunks_of(r)
        check(r.complete and len(payloads) == 4 and payloads[-1] == "[DONE]"
              and all(ch["choices"][0]["finish_reason"] is None and ch["usage"] is None for ch in chunks),
              "vllm STREAM_ERROR_AFTER=2: role, two tokens, [DONE], properly ended: %r" % payloads)
        check(fetch(s.port, "GET", "/health").status == 200, "vllm STREAM_ERROR_AFTER: the server lives")
        s.stop()
        check("Streaming error, ensuring terminal frame: " in s.errors(), "vllm STREAM_ERROR_AFTER: logged")
    with flavour("vllm-mlx", {"FAKE_LLM_TOKENS": "5", "FAKE_LLM_DIE_AFTER": "2"}) as s:
        r = fetch(s.port, "POST", "/v1/chat/completions", chat(stream=True))
        check(not r.complete and len(events(r.body)) == 2 and s.proc.wait(timeout=5) == 3, "vllm DIE_AFTER=2: chunked body cut")
    with flavour("vllm-mlx", {"FAKE_LLM_KEEPALIVE_MS": "300"}) as s:
        c = Connection(s.port)
        ok = c.request("GET", "/health").status == 200
        time.sleep(0.15)
        ok = ok and c.request("GET", "/health").status == 200
        idle = time.monotonic()
        c.sock.settimeout(3)
        try:
            closed = c.sock.recv(10) == b""
        except socket.timeout:
            closed = False
        waited = time.monotonic() - idle
        check(ok and closed and 0.25 <= waited < 2, "vllm: an idle connection closed after KEEPALIVE_MS (%.2f s)" % waited)
        c.close()
    with flavour("vllm-mlx", {"FAKE_LLM_TOKENS": "2", "FAKE_LLM_DELAY_MS": "350", "FAKE_LLM_HEARTBEAT_MS": "100"}) as s:
        r = fetch(s.port, "POST", "/v1/chat/completions", chat(stream=True))
        blocks = r.body.split(b"\n\n")[:-1]
        beats = blocks.count(b": heartbeat")
        between = blocks[1:blocks.index(next(b for b in blocks if b'"content"' in b))]
        check(r.complete and beats >= 6 and r.chunks.count(len(b": heartbeat\n\n")) == beats and len(between) >= 2
              and set(between) == {b": heartbeat"} and len(events(r.body)) == 5,
              "vllm: heartbeats, each its own chunk, while a token takes longer (%d): %r" % (beats, blocks[:4]))
    with flavour("vllm-mlx", {"FAKE_LLM_TOKENS": "3", "FAKE_LLM_CHUNKING": "split-utf8"}) as s:
        r = fetch(s.port, "POST", "/v1/chat/completions", chat(stream=True))
        check(r.complete and len(events(r.body)) == 6 and b"\xc3" in [r.body[sum(r.chunks[:i + 1]) - 1:sum(r.chunks[:i + 1])]
                                                                        for i in range(len(r.chunks))],
              "vllm split-utf8: a chunk ends inside a character, the events are whole")
    # SIGTERM: no new connections, the stream under way runs to its end, then exit 0.
    with flavour("vllm-mlx", {"FAKE_LLM_TOKENS": "4", "FAKE_LLM_DELAY_MS": "100"}) as s:
        thread, result = in_thread(fetch, s.port, "POST", "/v1/chat/completions", chat(stream=True))
        time.sleep(0.2)
        s.proc.send_signal(signal.SIGTERM)
        time.sleep(0.1)
        try:
            socket.create_connection(("127.0.0.1", s.port), timeout=1).close()
            refused = False
        except OSError:
            refused = True
        thread.join()
        r = result[0][0]
        check(refused and r.complete and events(r.body)[-1] == "[DONE]" and s.proc.wait(timeout=5) == 0,
              "vllm SIGTERM: refused=%s, stream complete=%s" % (refused, r.complete))


def case_vllm_simple_engine():
    slow = {"FAKE_LLM_TOKENS": "4", "FAKE_LLM_DELAY_MS": "100"}
    with flavour("vllm-mlx", slow) as s:  # no --continuous-batching: one request at a time
        thread, first = in_thread(fetch, s.port, "POST", "/v1/chat/completions", chat(stream=True))
        time.sleep(0.15)
        busy = fetch(s.port, "POST", "/v1/chat/completions", chat())
        empty = fetch(s.port, "POST", "/v1/chat/completions", chat(stream=True))
        thread.join()
        detail = json.loads(busy.body).get("detail") or {}
        check(busy.status == 503 and detail.get("error") == "text_generation_busy"
              and detail["message"].startswith("SimpleEngine serialized route is busy; "), "busy SimpleEngine: 503 %r" % busy.body)
        chunks, payloads = chunks_of(empty)
        check(empty.status == 200 and empty.complete and len(payloads) == 2 and payloads[1] == "[DONE]"
              and chunks[0]["choices"][0]["delta"] == {"role": "assistant"}, "busy SimpleEngine stream: role + [DONE] %r" % payloads)
        chunks, _ = chunks_of(first[0][0])
        check(chunks[-1]["choices"][0]["finish_reason"] == "stop", "busy SimpleEngine: the first request is served")
        check(fetch(s.port, "POST", "/v1/chat/completions", chat()).status == 200, "SimpleEngine free again")
        check(json.loads(fetch(s.port, "GET", "/health").body)["engine_type"] == "simple", "engine_type simple")
    with flavour("vllm-mlx", dict(slow, VLLM_MLX_SIMPLE_ENGINE_LOCK_ADMISSION="wait")) as s:
        first_thread, first = in_thread(fetch, s.port, "POST", "/v1/chat/completions", chat(stream=True))
        time.sleep(0.1)
        second = fetch(s.port, "POST", "/v1/chat/completions", chat(stream=True))
        second_end = time.monotonic()
        first_thread.join()
        first_end = first[0][1]
        chunks, _ = chunks_of(second)
        check([ch["choices"][0]["finish_reason"] for ch in chunks if ch["choices"]][-1] == "stop"
              and sum("content" in ch["choices"][0]["delta"] for ch in chunks) == 4 and second_end - first_end >= 0.4,
              "admission=wait: the second request waits its turn (%.2f s after the first)" % (second_end - first_end))
    with flavour("vllm-mlx", slow, extra=("--continuous-batching",)) as s:
        thread, first = in_thread(fetch, s.port, "POST", "/v1/chat/completions", chat(stream=True))
        time.sleep(0.15)
        check(fetch(s.port, "POST", "/v1/chat/completions", chat()).status == 200, "--continuous-batching: side by side")
        thread.join()


def case_flavour_fake_is_default():
    bodies = []
    for env in ({}, {"FAKE_LLM_FLAVOR": "fake"}):
        with start(env) as s:
            bodies.append(fetch(s.port, "POST", "/v1/chat/completions", STREAM).body)
    check(bodies[0] == bodies[1], "FAKE_LLM_FLAVOR=fake is the default")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: check.py PATH/TO/fake-inference-server")
    BINARY = sys.argv[1]
    for case in (case_endpoints, case_chunking, case_stream_switches, case_die_after, case_errors_and_health,
                 case_lifecycle, case_command_lines, case_flavour_fake_is_default, case_mlx_lm_stream, case_mlx_lm_answers,
                 case_mlx_lm_loading_and_breaks, case_flavour_thinking_and_tools, case_vllm_stream, case_vllm_breaks,
                 case_vllm_simple_engine):
        print(case.__name__, flush=True)
        case()
    print("%d failures" % len(FAILURES))
    sys.exit(1 if FAILURES else 0)
