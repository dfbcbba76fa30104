#!/usr/bin/env python3
"""Traffic for bench/soak.sh: chat requests through the dev coordinator, each answer judged.

    soak_traffic.py API SECONDS OUT_DIR EVENTS [--workers N] [--rate R] [--timeout S]

API is the coordinator's http://HOST:PORT. WORKERS threads share a rate of R requests a second
(at most), for SECONDS, then finish what they have in flight. The mix: streamed chat (most),
plain chat, a model the node does not serve (404 wanted), a body that is not JSON (400 wanted),
and a client that reads the first bytes of a streamed answer and hangs up.

EVENTS is the orchestrator's file of fault windows, one "EPOCH<TAB>start|end<TAB>pause|drop" a
line. An answer is one of:
  complete    streamed: 200, every event JSON, a finish_reason, ends with data: [DONE];
              plain: 200, a chat.completion with content and usage
  refused     what the request asked for (404 other model, 400 not JSON), or 503 during a window
  cut         a link drop took it: 502, or a stream ended by a 502 error event, during a drop
              window; in a pause window only before any content (the drain lets started answers
              finish, so a paused node cutting one mid-answer is unexpected)
  client_drop the hang-up went as planned (the status line was 200)
  unexpected  anything else, a hang past --timeout included
OUT_DIR gets results.tsv (one line a request), counts.tsv (rewritten every second: class and
count) and summary.json at the end.
"""
import argparse
import json
import os
import random
import socket
import threading
import time
import urllib.parse

GRACE = 2.0  # seconds after a window's end during which its answers are still expected
CLASSES = ("complete", "refused", "cut", "client_drop", "unexpected")
MIX = (("stream", 70), ("plain", 14), ("other_model", 5), ("not_json", 5), ("client_drop", 6))
MESSAGES = [{"role": "user", "content": "tell me something about soak tests"}]


class Windows:
    """The fault windows in the events file, read again when it has grown."""

    def __init__(self, path):
        self.path, self.size, self.windows, self.lock = path, -1, [], threading.Lock()

    def _load(self):
        try:
            size = os.path.getsize(self.path)
        except OSError:
            return
        if size == self.size:
            return
        opened = {}
        windows = []
        with open(self.path) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 3:
                    continue
                t, edge, kind = float(parts[0]), parts[1], parts[2]
                if edge == "start":
                    opened[kind] = t
                elif edge == "end" and kind in opened:
                    windows.append((kind, opened.pop(kind), t))
        windows += [(kind, t, float("inf")) for kind, t in opened.items()]
        self.size, self.windows = size, windows

    def overlapping(self, t0, t1):
        """The kinds of window that [t0, t1] meets."""
        with self.lock:
            self._load()
            return {k for k, s, e in self.windows if t0 <= e + GRACE and t1 >= s}


def http_request(host, port, body, timeout, content_type="application/json"):
    """POST /v1/chat/completions; returns (status, body bytes). Raises on a timeout or a reset.
    The whole exchange, not only each read, must fit in timeout."""
    deadline = time.monotonic() + timeout
    with socket.create_connection((host, port), timeout=timeout) as s:
        head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: {host}:{port}\r\n"
                f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n")
        s.sendall(head.encode() + body)
        data = bytearray()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no whole answer after {timeout:.0f} s ({len(data)} bytes)")
            s.settimeout(left)
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return parse_response(bytes(data))


def parse_response(data):
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        raise ValueError(f"answer without a whole head ({len(data)} bytes)")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = bytearray()
        while True:
            size_line, sep, rest = rest.partition(b"\r\n")
            if not sep:
                raise ValueError("chunked body ends without its last chunk")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            body += rest[:size]
            rest = rest[size + 2:]
        return status, bytes(body)
    if "content-length" in headers:
        n = int(headers["content-length"])
        if len(rest) < n:
            raise ValueError(f"body shorter than its Content-Length ({len(rest)} of {n})")
        return status, rest[:n]
    return status, rest


def judge_stream(body):
    """(class or None, detail): None when the stream is complete."""
    events = [l[len("data: "):] for l in body.decode("utf-8").split("\n") if l.startswith("data: ")]
    finished = content = False
    for i, e in enumerate(events):
        if e == "[DONE]":
            if i != len(events) - 1:
                return "bad", "events after [DONE]"
            continue
        try:
            obj = json.loads(e)
        except ValueError:
            return "bad", f"event {i} is not JSON: {e[:80]}"
        if "error" in obj:
            err = obj["error"]
            return ("error_before" if not content else "error_after"), f"error event: {json.dumps(err)[:120]}"
        for c in obj.get("choices", []):
            if c.get("delta", {}).get("content"):
                content = True
            if c.get("finish_reason"):
                finished = True
    if not events or events[-1] != "[DONE]":
        return "bad", f"stream ends without [DONE] ({len(events)} events)"
    if not finished:
        return "bad", "no finish_reason in the stream"
    return None, ""


def judge_plain(body):
    try:
        obj = json.loads(body)
        text = obj["choices"][0]["message"]["content"]
        usage = obj["usage"]
    except (ValueError, KeyError, IndexError, TypeError) as e:
        return f"not a chat completion ({type(e).__name__}): {body[:100]!r}"
    if not isinstance(text, str) or not text or usage.get("completion_tokens", 0) <= 0:
        return f"empty answer or usage: {body[:100]!r}"
    return ""


class Driver:
    def __init__(self, args):
        u = urllib.parse.urlsplit(args.api)
        self.host, self.port = u.hostname, u.port
        self.args = args
        self.windows = Windows(args.events)
        self.lock = threading.Lock()
        self.counts = {c: 0 for c in CLASSES}
        self.by_kind = {}
        self.examples = []
        self.next_slot = time.monotonic()
        self.results = open(os.path.join(args.out, "results.tsv"), "w", buffering=1)
        self.results.write("start\tseconds\tkind\tstatus\tclass\tdetail\n")

    def slot(self):
        """Waits for this worker's turn under the shared rate."""
        with self.lock:
            now = time.monotonic()
            at = max(now, self.next_slot)
            self.next_slot = at + 1.0 / self.args.rate
        time.sleep(max(0.0, at - now))

    def one(self, kind):
        t0 = time.time()
        status, cls, detail = None, None, ""
        model_body = {"stream": True, "messages": MESSAGES}
        try:
            if kind == "client_drop":
                status = self.hang_up(json.dumps(model_body).encode())
            else:
                if kind == "stream":
                    body = json.dumps(model_body).encode()
                elif kind == "plain":
                    body = json.dumps({"messages": MESSAGES}).encode()
                elif kind == "other_model":
                    body = json.dumps({"model": "soak/not-served", "stream": True, "messages": MESSAGES}).encode()
                else:
                    body = b"{this is not json"
                status, answer = http_request(self.host, self.port, body, self.args.timeout)
        except (OSError, ValueError) as e:  # timeouts and resets are OSErrors
            detail = f"{type(e).__name__}: {e}"
            answer = None
        t1 = time.time()
        windows = self.windows.overlapping(t0, t1)
        cls, why = self.classify(kind, status, answer if kind != "client_drop" else None, windows)
        detail = detail or why
        return t0, t1 - t0, kind, status, cls, detail

    def hang_up(self, body):
        """Sends a streamed request, reads the first bytes of the answer, closes. Returns the status."""
        with socket.create_connection((self.host, self.port), timeout=self.args.timeout) as s:
            head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                    f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
            s.sendall(head.encode() + body)
            first = s.recv(64)
        if not first.startswith(b"HTTP/1.1 "):
            raise ValueError(f"first bytes are not a status line: {first!r}")
        return int(first.split()[1])

    def classify(self, kind, status, answer, windows):
        in_window = bool(windows)
        if status is None:
            return "unexpected", ""
        if status == 503 and in_window:
            return "refused", "503 in a fault window"
        if kind == "client_drop":
            return ("client_drop", "") if status == 200 else ("unexpected", f"status {status}")
        if kind == "other_model":
            return ("refused", "") if status == 404 else ("unexpected", f"status {status}, 404 wanted")
        if kind == "not_json":
            return ("refused", "") if status == 400 else ("unexpected", f"status {status}, 400 wanted")
        if status == 502 and in_window:
            return "cut", f"502 in a {'/'.join(sorted(windows))} window"
        if status != 200:
            return "unexpected", f"status {status}: {answer[:120]!r}"
        if kind == "plain":
            why = judge_plain(answer)
            return ("unexpected", why) if why else ("complete", "")
        verdict, why = judge_stream(answer)
        if verdict is None:
            return "complete", ""
        if verdict in ("error_before", "error_after") and ("drop" in windows or
                                                           (verdict == "error_before" and in_window)):
            return "cut", why
        return "unexpected", why

    def record(self, r):
        t0, secs, kind, status, cls, detail = r
        with self.lock:
            self.counts[cls] += 1
            k = self.by_kind.setdefault(kind, {c: 0 for c in CLASSES})
            k[cls] += 1
            if cls == "unexpected" and len(self.examples) < 20:
                self.examples.append(f"{kind} at {t0:.1f} ({secs:.2f} s): status {status} {detail}")
            self.results.write(f"{t0:.3f}\t{secs:.3f}\t{kind}\t{status}\t{cls}\t{detail}\n")

    def worker(self, n, end):
        rng = random.Random(n)
        kinds, weights = zip(*MIX)
        while True:
            self.slot()
            if time.monotonic() >= end:
                return
            self.record(self.one(rng.choices(kinds, weights)[0]))

    def write_counts(self):
        with self.lock:
            text = "".join(f"{c}\t{self.counts[c]}\n" for c in CLASSES)
        tmp = os.path.join(self.args.out, "counts.tsv.tmp")
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, os.path.join(self.args.out, "counts.tsv"))

    def run(self):
        end = time.monotonic() + self.args.seconds
        threads = [threading.Thread(target=self.worker, args=(n, end), daemon=True) for n in range(self.args.workers)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            self.write_counts()
            time.sleep(1)
        self.write_counts()
        with open(os.path.join(self.args.out, "summary.json"), "w") as f:
            json.dump({"counts": self.counts, "by_kind": self.by_kind, "unexpected": self.examples}, f, indent=1)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("api")
    p.add_argument("seconds", type=float)
    p.add_argument("out")
    p.add_argument("events")
    p.add_argument("--workers", type=int, default=6)
    p.add_argument("--rate", type=float, default=10.0)
    p.add_argument("--timeout", type=float, default=30.0)
    Driver(p.parse_args()).run()


if __name__ == "__main__":
    main()
