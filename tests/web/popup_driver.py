#!/usr/bin/env python3
"""Drives headless Chromium through the sign-in popup, for the web tests.

Opens --url (the test page, which asks check_login for the sign-in address
and opens it in a popup), waits until the page reports "popup closed", and
saves a screenshot of the popup's last page to --screenshot (taken as
each page of the popup arrives; the last one closes the window).

Chromium is kept off the network: no proxy, every host but 127.0.0.1
resolves to nothing, no background services. It is driven over the
DevTools protocol on a pipe (file descriptors 3 and 4), so no port is
opened. Exit status 0 when the popup closed itself; 1 otherwise, with the
reason on standard error. Everything ends within --timeout seconds.
"""
import argparse
import base64
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

class Browser:
    def __init__(self, chromium, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        os.set_inheritable(to_child_r, True)
        os.set_inheritable(from_child_w, True)
        args = [chromium, "--headless=new", "--remote-debugging-pipe", "--no-sandbox",
                "--user-data-dir=" + profile, "--no-proxy-server",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--disable-extensions",
                "--disable-domain-reliability", "--no-first-run", "--no-default-browser-check",
                "--disable-popup-blocking", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=800,600", "about:blank"]
        env = dict(os.environ, HOME=profile)

        def fds():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)

        self.proc = subprocess.Popen(args, preexec_fn=fds, pass_fds=(3, 4), env=env,
                                     stdout=subprocess.DEVNULL, stderr=open(profile + "/chromium.log", "w"))
        os.close(to_child_r)
        os.close(from_child_w)
        self.buf = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        return self.next_id

    def read_message(self, deadline):
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message from the browser")
            ready, _, _ = select.select([self.from_child], [], [], left)
            if ready:
                chunk = os.read(self.from_child, 65536)
                if not chunk:
                    raise EOFError("the browser closed its pipe")
                self.buf += chunk
        msg, _, self.buf = self.buf.partition(b"\0")
        return json.loads(msg)

    def call(self, method, params=None, session=None, deadline=None):
        wanted = self.send(method, params, session)
        while True:
            msg = self.read_message(deadline)
            if msg.get("id") == wanted:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            self.events.append(msg)

    def next_event(self, deadline):
        if self.events:
            return self.events.pop(0)
        return self.read_message(deadline)

    def close(self):
        try:
            self.send("Browser.close")
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        os.close(self.to_child)
        os.close(self.from_child)


def run(args):
    deadline = time.monotonic() + args.timeout
    profile = tempfile.mkdtemp(prefix="vostrel_chromium_", dir=args.workdir)
    browser = Browser(args.chromium, profile)
    try:
        b = browser
        b.call("Target.setDiscoverTargets", {"discover": True}, deadline=deadline)
        b.call("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": True,
                                        "flatten": True}, deadline=deadline)
        created = b.call("Target.createTarget", {"url": args.url}, deadline=deadline)["targetId"]
        main_session = None
        popup_session = None
        shot_taken = False
        last_state = ""
        next_poll = 0.0
        while True:
            now = time.monotonic()
            if now > deadline:
                sys.stderr.write("timed out; page state: %r, popup seen: %s\n"
                                 % (last_state, popup_session is not None))
                return 1
            if main_session and now >= next_poll:
                next_poll = now + 0.2
                r = b.call("Runtime.evaluate", {
                    "expression": "document.getElementById('state') ? "
                                  "document.getElementById('state').textContent : ''",
                    "returnByValue": True}, session=main_session, deadline=deadline)
                last_state = r.get("result", {}).get("value", "")
                if last_state == "popup closed":
                    if not shot_taken:
                        sys.stderr.write("the popup closed before its screenshot\n")
                        return 1
                    return 0
                if last_state.startswith(("bad reply", "error", "popup blocked")):
                    sys.stderr.write("page: %s\n" % last_state)
                    return 1
            try:
                msg = b.next_event(min(deadline, time.monotonic() + 0.2))
            except TimeoutError:
                continue
            method = msg.get("method")
            params = msg.get("params", {})
            if method == "Target.attachedToTarget":
                session = params["sessionId"]
                info = params["targetInfo"]
                if info.get("type") == "page" and info.get("openerId"):
                    popup_session = session
                    b.call("Page.enable", session=session, deadline=deadline)
                elif info.get("targetId") == created:
                    main_session = session
                b.call("Runtime.runIfWaitingForDebugger", session=session, deadline=deadline)
            elif method == "Page.frameNavigated" and msg.get("sessionId") == popup_session:
                # The popup's newest page; the last one closes the window
                # from its script, so each is photographed as it arrives.
                sys.stderr.write("popup at %s\n" % params["frame"].get("url"))
                try:
                    shot = b.call("Page.captureScreenshot", {"format": "png"}, session=popup_session,
                                  deadline=min(deadline, time.monotonic() + 5))
                except (RuntimeError, TimeoutError) as e:
                    sys.stderr.write("no screenshot: %s\n" % e)
                    continue
                with open(args.screenshot, "wb") as f:
                    f.write(base64.b64decode(shot["data"]))
                shot_taken = True
    finally:
        browser.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--chromium", default="/usr/bin/chromium")
    p.add_argument("--url", required=True)
    p.add_argument("--screenshot", required=True)
    p.add_argument("--workdir", default=None)
    p.add_argument("--timeout", type=float, default=50)
    args = p.parse_args()
    try:
        return run(args)
    except Exception as e:  # a failed drive is a failed test, with its reason
        sys.stderr.write("driver: %s: %s\n" % (type(e).__name__, e))
        return 1


if __name__ == "__main__":
    sys.exit(main())
