#!/usr/bin/env python3
"""Drives headless Chromium through the sign-in popup, for the web tests.

Opens --url (the test page, which asks check_login for the sign-in address
and opens it in a popup) and waits until the page reports "popup closed".

The popup's last page (the CGI program's sign-in return) closes the window
from its own script as soon as it is parsed, too early for a picture. So
the driver intercepts that reply in the popup (DevTools Fetch domain, at
the response stage), keeps its bytes and hands them on to the popup
unchanged; the popup runs its own script and closes. Once it has closed,
the kept page is rendered once more, scripts off, in the test page's tab
at the popup's size: that picture goes to --screenshot and the page's
bytes to --page. A script dialog in the popup (the sign-in failure page
shows one) is accepted and reported as a failure.

Chromium is kept off the network: no proxy, every host but 127.0.0.1
resolves to nothing, no background services. It is driven over the
DevTools protocol on a pipe (file descriptors 3 and 4), so no port is
opened. Exit status 0 when the popup closed itself after the sign-in
return and the picture was saved; 1 otherwise, with the reason on standard
error. Everything ends within --timeout seconds.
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


# The sign-in return: the CGI program called with act=login.
SIGNIN_RETURN = "*/cgi-bin/vostrel_onedrive_cgi?*act=login*"
POPUP_WIDTH, POPUP_HEIGHT = 500, 600


def render_page(b, session, html, deadline):
    """Shows html in the session's tab, scripts off, and returns a PNG."""
    b.call("Emulation.setScriptExecutionDisabled", {"value": True}, session=session, deadline=deadline)
    b.call("Emulation.setDeviceMetricsOverride", {"width": POPUP_WIDTH, "height": POPUP_HEIGHT,
                                                  "deviceScaleFactor": 1, "mobile": False},
           session=session, deadline=deadline)
    frame = b.call("Page.getFrameTree", session=session, deadline=deadline)["frameTree"]["frame"]["id"]
    b.call("Page.setDocumentContent", {"frameId": frame, "html": html}, session=session, deadline=deadline)
    shot = b.call("Page.captureScreenshot", {"format": "png"}, session=session, deadline=deadline)
    return base64.b64decode(shot["data"])


def run(args):
    deadline = time.monotonic() + args.timeout
    profile = tempfile.mkdtemp(prefix="vostrel_chromium_", dir=args.workdir)
    browser = Browser(args.chromium, profile)
    try:
        b = browser
        b.call("Target.setDiscoverTargets", {"discover": True}, deadline=deadline)
        b.call("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": True,
                                        "flatten": True}, deadline=deadline)
        # On the browser's own session, so that no request of any tab slips
        # past it.
        b.call("Fetch.enable", {"patterns": [{"urlPattern": SIGNIN_RETURN, "requestStage": "Response"}]},
               deadline=deadline)
        created = b.call("Target.createTarget", {"url": args.url}, deadline=deadline)["targetId"]
        main_session = None
        popup_session = None
        last_page = None  # the sign-in return's reply, as the popup got it
        last_state = ""
        next_poll = 0.0
        while True:
            now = time.monotonic()
            if now > deadline:
                sys.stderr.write("timed out; page state: %r, popup seen: %s, sign-in return seen: %s\n"
                                 % (last_state, popup_session is not None, last_page is not None))
                return 1
            if main_session and now >= next_poll:
                next_poll = now + 0.2
                r = b.call("Runtime.evaluate", {
                    "expression": "document.getElementById('state') ? "
                                  "document.getElementById('state').textContent : ''",
                    "returnByValue": True}, session=main_session, deadline=deadline)
                last_state = r.get("result", {}).get("value", "")
                if last_state == "popup closed":
                    if last_page is None:
                        sys.stderr.write("the popup closed without the sign-in return\n")
                        return 1
                    with open(args.page, "wb") as f:
                        f.write(last_page)
                    png = render_page(b, main_session, last_page.decode("utf-8", "replace"), deadline)
                    with open(args.screenshot, "wb") as f:
                        f.write(png)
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
            session = msg.get("sessionId")
            if method == "Target.attachedToTarget":
                attached = params["sessionId"]
                info = params["targetInfo"]
                if info.get("type") == "page" and info.get("openerId"):
                    # Held at its start until the interception is in place.
                    popup_session = attached
                    b.call("Page.enable", session=attached, deadline=deadline)
                elif info.get("targetId") == created:
                    main_session = attached
                b.call("Runtime.runIfWaitingForDebugger", session=attached, deadline=deadline)
            elif method == "Page.frameNavigated" and session == popup_session:
                sys.stderr.write("popup at %s\n" % params["frame"].get("url"))
            elif method == "Fetch.requestPaused":
                request = params["requestId"]
                got = b.call("Fetch.getResponseBody", {"requestId": request}, session=session,
                             deadline=deadline)
                body = got.get("body", "")
                last_page = base64.b64decode(body) if got.get("base64Encoded") else body.encode("utf-8")
                # The same reply, byte for byte: the popup's own script runs.
                b.call("Fetch.fulfillRequest", {
                    "requestId": request,
                    "responseCode": params.get("responseStatusCode", 200),
                    "responseHeaders": params.get("responseHeaders", []),
                    "body": base64.b64encode(last_page).decode("ascii")}, session=session,
                    deadline=deadline)
                sys.stderr.write("sign-in return intercepted\n")
            elif method == "Page.javascriptDialogOpening" and session == popup_session:
                sys.stderr.write("popup dialog: %s\n" % params.get("message"))
                b.call("Page.handleJavaScriptDialog", {"accept": True}, session=session, deadline=deadline)
                return 1
    finally:
        browser.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--chromium", default="/usr/bin/chromium")
    p.add_argument("--url", required=True)
    p.add_argument("--screenshot", required=True)
    p.add_argument("--page", required=True, help="where the sign-in return's page is saved")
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
