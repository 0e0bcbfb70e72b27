#!/usr/bin/env python3
"""A scripted hostile web service for the cloud client's tests.

Listens on 127.0.0.1 on an ephemeral port and prints its origin
("http://127.0.0.1:PORT") as its first line. It answers the account reads a
cloud drive makes when it is built (GET /v1.0/me and /v1.0/me/drive) and
whatever the test scripts:

  POST /_control/rules   {"rules": [rule, ...]}  rules tried before earlier ones
  GET  /_control/log     {"requests": [{"method", "path", "query", "headers",
                                        "body_bytes"}, ...]}

A rule: {"method": "GET" (any when left out), "path": exact path (no query),
"times": n (for ever when left out), "reply": reply}. A reply:
  {"status": 200, "headers": {...}, "body": text}   "{origin}" in the body
                                                    is this server's origin
  {"json": value}                                   the value as the body
  {"head": text, "fill": text, "count": n, "tail": text}
                                                    head + fill * n + tail,
                                                    streamed, with its length
  {"trickle": text, "length": n, "every": seconds}  announces n bytes (no
                                                    length: the body ends
                                                    with the connection),
                                                    then sends one byte of
                                                    text per period for ever
  {"hang": true}                                    never answers
A request no rule matches is answered 404.
"""

import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.log = []
        self.origin = ""
        self.stopping = threading.Event()

    def default_rules(self):
        me = {
            "@odata.context": self.origin + "/v1.0/$metadata#users/$entity",
            "userPrincipalName": "hostile@example.com",
            "displayName": "Hostile",
        }
        drive = {"driveType": "personal", "quota": {"total": 1000, "remaining": 400}}
        return [
            {"method": "GET", "path": "/v1.0/me", "reply": {"json": me}},
            {"method": "GET", "path": "/v1.0/me/drive", "reply": {"json": drive}},
        ]

    def match(self, method, path):
        with self.lock:
            for rule in self.rules + self.default_rules():
                if rule.get("method", method) != method or rule.get("path") != path:
                    continue
                times = rule.get("times")
                if times is not None:
                    if times <= 0:
                        continue
                    rule["times"] = times - 1
                return rule["reply"]
        return None


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        left = length
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            left -= len(chunk)
        return length - left

    def handle_any(self):
        parts = urlsplit(self.path)
        if parts.path.startswith("/_control/"):
            return self.control(parts.path)
        reply = STATE.match(self.command, parts.path)
        if reply is not None and reply.get("hang"):
            # Records the request, then holds the connection unanswered.
            self.record(parts, 0)
            while not STATE.stopping.is_set():
                try:
                    self.connection.settimeout(0.2)
                    if self.connection.recv(65536) == b"":
                        return
                except socket.timeout:
                    continue
                except OSError:
                    return
            return
        body_bytes = self.read_body()
        self.record(parts, body_bytes)
        if reply is None:
            return self.send_text(404, {}, b'{"error": {"code": "itemNotFound", "message": "none"}}')
        self.answer(reply)

    def record(self, parts, body_bytes):
        with STATE.lock:
            STATE.log.append({
                "method": self.command, "path": parts.path, "query": parts.query,
                "headers": {k: v for k, v in self.headers.items()}, "body_bytes": body_bytes,
            })

    def answer(self, reply):
        status = reply.get("status", 200)
        headers = reply.get("headers", {})
        if "json" in reply:
            text = json.dumps(reply["json"]).replace("{origin}", STATE.origin)
            return self.send_text(status, headers, text.encode())
        if "body" in reply:
            return self.send_text(status, headers, reply["body"].replace("{origin}", STATE.origin).encode())
        if "fill" in reply:
            head, tail = reply.get("head", "").encode(), reply.get("tail", "").encode()
            fill, count = reply["fill"].encode(), reply["count"]
            self.start(status, headers, len(head) + len(fill) * count + len(tail))
            self.wfile.write(head)
            block = fill * max(1, 65536 // max(1, len(fill)))
            per_block = len(block) // len(fill)
            left = count
            while left > 0:
                n = min(left, per_block)
                self.wfile.write(block[: n * len(fill)])
                left -= n
            self.wfile.write(tail)
            return
        if "trickle" in reply:
            text = reply["trickle"].encode()
            self.start(status, headers, reply.get("length"))
            i = 0
            while not STATE.stopping.is_set():
                self.wfile.write(text[i % len(text):i % len(text) + 1])
                self.wfile.flush()
                i += 1
                time.sleep(reply.get("every", 1))
            return
        self.send_text(status, headers, b"")

    def start(self, status, headers, length):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v.replace("{origin}", STATE.origin))
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def send_text(self, status, headers, data):
        self.start(status, headers, len(data))
        self.wfile.write(data)

    def control(self, path):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if path == "/_control/rules" and self.command == "POST":
            rules = json.loads(raw or b"{}").get("rules", [])
            with STATE.lock:
                STATE.rules = rules + STATE.rules
            return self.send_text(200, {}, b"{}")
        if path == "/_control/log" and self.command == "GET":
            with STATE.lock:
                data = json.dumps({"requests": STATE.log}).encode()
            return self.send_text(200, {}, data)
        self.send_text(404, {}, b"{}")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    STATE.origin = "http://127.0.0.1:%d" % server.server_address[1]
    print(STATE.origin, flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        STATE.stopping.set()


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: (STATE.stopping.set(), sys.exit(0)))
    main()
