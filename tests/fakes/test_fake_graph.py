"""Tests of the fake Graph and identity service (fake_graph.py).

Each test class starts the fake as a child process with its own options and
resets it before every test through the control interface.
"""

import base64
import hashlib
import http.client
import json
import os
import random
import socket
import subprocess
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fake_graph  # noqa: E402

CLIENT_ID = "11111111-2222-3333-4444-555555555555"
CLIENT_SECRET = "FakeClientSecret1234567"
PUBLIC_CLIENT_ID = "22222222-3333-4444-5555-666666666666"
UNIT = 327680


def reference_quick_xor(data):
    """Byte-by-byte QuickXorHash straight from the published description."""
    state = 0
    mask = (1 << 160) - 1
    for i, b in enumerate(data):
        shift = (i * 11) % 160
        v = b << shift
        state ^= (v & mask) | (v >> 160)
    out = bytearray(state.to_bytes(20, "little"))
    for i, b in enumerate(len(data).to_bytes(8, "little")):
        out[12 + i] ^= b
    return base64.b64encode(bytes(out)).decode("ascii")


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body.decode("utf-8")) if self.body else None

    def header(self, name):
        return self.headers.get(name.lower())


class Fake:
    """A running fake_graph.py child process."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_graph.py")] + list(args),
                                     stdout=subprocess.PIPE)
        self.origin = self.proc.stdout.readline().decode("ascii").strip()
        if not self.origin.startswith("http://127.0.0.1:"):
            self.proc.kill()
            raise RuntimeError("fake did not start")
        self.port = int(self.origin.rsplit(":", 1)[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.proc.stdout.close()

    def request(self, method, target, body=None, headers=None):
        """One request on a fresh connection; target is a path or an absolute URL."""
        if target.startswith("http"):
            parts = urllib.parse.urlsplit(target)
            self.check_origin(target)
            target = parts.path + ("?" + parts.query if parts.query else "")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode("utf-8")
                headers = dict(headers or {}, **{"Content-Type": "application/json"})
            conn.request(method, target, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            return Reply(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
        finally:
            conn.close()

    def check_origin(self, url):
        if not url.startswith(self.origin + "/"):
            raise AssertionError("address outside the fake: %s" % url)

    def ctl(self, method, op, body=None):
        r = self.request(method, "/_control/" + op, body if body is not None else
                         ({} if method == "POST" else None))
        if r.status != 200:
            raise AssertionError("control %s %s: %d %s" % (method, op, r.status, r.body))
        return r.json()

    def token(self):
        return self.ctl("POST", "tokens/issue")["access_token"]

    def form(self, fields):
        return self.request("POST", "/common/oauth2/v2.0/token",
                            ("&" + urllib.parse.urlencode(fields)).encode("ascii"),
                            {"Content-Type": "application/x-www-form-urlencoded"})


class FakeCase(unittest.TestCase):
    ARGS = []

    @classmethod
    def setUpClass(cls):
        cls.fake = Fake(*cls.ARGS)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.fake.ctl("POST", "reset")
        self.bearer = self.fake.token()

    # Graph helpers

    def g(self, method, target, body=None, headers=None, token=True):
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + self.bearer
        if not target.startswith("http"):
            target = "/v1.0/me/drive" + target
        return self.fake.request(method, target, body, h)

    def ok(self, reply, status=200):
        self.assertEqual(reply.status, status, reply.body[:500])
        return reply.json()

    def seed(self, path, content=None, **kw):
        body = dict(kw, path=path)
        if content is not None:
            body["content_b64"] = base64.b64encode(content).decode("ascii")
        return self.fake.ctl("POST", "seed", body)

    def tree(self):
        return {i["path"]: i for i in self.fake.ctl("GET", "tree")["items"]}

    def content(self, path):
        return base64.b64decode(self.tree()[path]["content_b64"])

    def log(self):
        return self.fake.ctl("GET", "log")["requests"]

    def error_code(self, reply):
        return reply.json()["error"]["code"]

    def new_session(self, target="/items/root:/big.bin:/createUploadSession", body=None):
        r = self.ok(self.g("POST", target, body))
        self.assertIn("expirationDateTime", r)
        return r["uploadUrl"]

    def put_fragment(self, url, data, start, total, headers=None):
        h = {"Content-Range": "bytes %d-%d/%d" % (start, start + len(data) - 1, total)}
        h.update(headers or {})
        return self.fake.request("PUT", url, data, h)


class LatencyTest(FakeCase):
    def test_replies_wait_and_new_connections_wait_more(self):
        self.fake.ctl("POST", "settings", {"reply_latency_ms": 40, "connect_latency_ms": 60})
        try:
            start = time.monotonic()
            self.ok(self.g("GET", ""))
            # A fresh connection: both waits, at least.
            self.assertGreaterEqual(time.monotonic() - start, 0.1)
        finally:
            self.fake.ctl("POST", "settings", {"reply_latency_ms": 0, "connect_latency_ms": 0})


# ---- Hashes -------------------------------------------------------------------

class QuickXorTest(unittest.TestCase):
    def test_known_values(self):
        self.assertEqual(fake_graph.QuickXor().b64(), "AAAAAAAAAAAAAAAAAAAAAAAAAAA=")
        # One byte sits at bit 0; the length 1 is XORed in at byte 12.
        self.assertEqual(fake_graph.QuickXor().update(b"J").b64(), "SgAAAAAAAAAAAAAAAQAAAAAAAAA=")

    def test_matches_bytewise_reference_however_the_data_is_split(self):
        rnd = random.Random(5)
        for size in (1, 2, 159, 160, 161, 319, 320, 1000, 4099, 70001):
            data = rnd.randbytes(size)
            want = reference_quick_xor(data)
            self.assertEqual(fake_graph.QuickXor().update(data).b64(), want, size)
            q = fake_graph.QuickXor()
            pos = 0
            while pos < size:
                step = rnd.randrange(1, 700)
                q.update(data[pos:pos + step])
                pos += step
            self.assertEqual(q.b64(), want, size)
            self.assertEqual(len(want), 28)

    def test_copy_keeps_an_independent_state(self):
        q = fake_graph.QuickXor().update(b"abc")
        c = q.copy()
        q.update(b"def")
        self.assertEqual(c.b64(), reference_quick_xor(b"abc"))
        self.assertEqual(q.b64(), reference_quick_xor(b"abcdef"))


# ---- Identity -------------------------------------------------------------------

class TokenTest(FakeCase):
    def code_grant(self, the_code, **over):
        fields = {"grant_type": "authorization_code", "client_id": CLIENT_ID,
                  "client_secret": CLIENT_SECRET, "redirect_uri": "https://example.com/cb",
                  "code": the_code}
        fields.update(over)
        return self.fake.form({k: v for k, v in fields.items() if v is not None})

    def refresh(self, token, **over):
        fields = {"grant_type": "refresh_token", "client_id": CLIENT_ID,
                  "client_secret": CLIENT_SECRET, "redirect_uri": "https://example.com/cb",
                  "refresh_token": token}
        fields.update(over)
        return self.fake.form({k: v for k, v in fields.items() if v is not None})

    def test_code_grant_gives_tokens_that_open_graph(self):
        code = self.fake.ctl("POST", "auth/code", {})["code"]
        r = self.code_grant(code)
        body = self.ok(r)
        for key in ("access_token", "refresh_token", "expires_in", "token_type"):
            self.assertIn(key, body)
        self.assertEqual(body["expires_in"], 3599)
        self.bearer = body["access_token"]
        self.ok(self.g("GET", ""))
        # A code is good once.
        r = self.code_grant(code)
        self.assertEqual(r.status, 400)
        self.assertEqual(r.json()["error"], "invalid_grant")
        self.assertIn("error_description", r.json())

    def test_authorize_page_redirects_with_a_code_and_the_state(self):
        query = urllib.parse.urlencode({
            "display": "popup", "response_type": "code", "client_id": CLIENT_ID,
            "redirect_uri": "https://example.com/cb?x=1", "state": "id=abc&d"})
        r = self.fake.request("GET", "/common/oauth2/v2.0/authorize?" + query)
        self.assertEqual(r.status, 302)
        loc = urllib.parse.urlsplit(r.headers["location"])
        self.assertEqual(loc.scheme + "://" + loc.netloc + loc.path, "https://example.com/cb")
        got = dict(urllib.parse.parse_qsl(loc.query))
        self.assertEqual((got["x"], got["state"]), ("1", "id=abc&d"))
        self.ok(self.code_grant(got["code"], redirect_uri="https://example.com/cb?x=1"))
        bad = [{"client_id": "nope"}, {"response_type": "token"}, {"redirect_uri": ""}]
        for over in bad:
            fields = {"response_type": "code", "client_id": CLIENT_ID,
                      "redirect_uri": "https://example.com/cb"}
            fields.update(over)
            r = self.fake.request("GET", "/common/oauth2/v2.0/authorize?" +
                                  urllib.parse.urlencode(fields))
            self.assertEqual(r.status, 400, over)

    def test_bad_code_client_and_secret(self):
        code = self.fake.ctl("POST", "auth/code", {"code": "abc"})["code"]
        self.assertEqual(code, "abc")
        cases = [({"code": "nope"}, 400, "invalid_grant"),
                 ({"client_id": "00000000-0000-0000-0000-000000000000"}, 400, "unauthorized_client"),
                 ({"client_secret": "wrong"}, 401, "invalid_client"),
                 ({"grant_type": "password"}, 400, "unsupported_grant_type"),
                 ({"grant_type": ""}, 400, "invalid_request")]
        for over, status, error in cases:
            r = self.code_grant("abc", **over)
            self.assertEqual((r.status, r.json()["error"]), (status, error), over)
        # None of the refusals used the code up.
        self.ok(self.code_grant("abc"))

    def test_redirect_must_match_when_registered(self):
        self.fake.ctl("POST", "auth/code", {"code": "c1", "redirect_uri": "https://a/cb"})
        self.assertEqual(self.code_grant("c1", redirect_uri="https://b/cb").status, 400)
        self.fake.ctl("POST", "auth/code", {"code": "c2", "redirect_uri": "https://a/cb"})
        self.ok(self.code_grant("c2", redirect_uri="https://a/cb"))

    def test_form_is_recorded_without_the_secret(self):
        self.fake.ctl("POST", "auth/code", {"code": "abc"})
        self.code_grant("abc")
        entry = [e for e in self.log() if e["route"] == "token"][-1]
        self.assertEqual(entry["form"]["code"], "abc")
        self.assertEqual(entry["form"]["client_secret"], "<redacted>")
        self.assertTrue(entry["form"]["client_secret_ok"])
        self.assertNotIn(CLIENT_SECRET, json.dumps(self.fake.ctl("GET", "log")))

    def test_refresh_rotates_with_a_grace_period(self):
        first = self.fake.ctl("POST", "tokens/issue")
        second = self.ok(self.refresh(first["refresh_token"]))
        self.assertNotEqual(second["refresh_token"], first["refresh_token"])
        self.assertNotEqual(second["access_token"], first["access_token"])
        # Within the grace period the old refresh token still works.
        self.ok(self.refresh(first["refresh_token"]))
        # With no grace, a rotated token dies at once; the newest keeps working.
        self.fake.ctl("POST", "settings", {"refresh_grace": 0})
        third = self.ok(self.refresh(second["refresh_token"]))
        r = self.refresh(second["refresh_token"])
        self.assertEqual((r.status, r.json()["error"]), (400, "invalid_grant"))
        self.ok(self.refresh(third["refresh_token"]))

    def test_refresh_refusals(self):
        issued = self.fake.ctl("POST", "tokens/issue")
        self.assertEqual(self.refresh("unknown").json()["error"], "invalid_grant")
        self.assertEqual(self.refresh(issued["refresh_token"], client_secret="x").status, 401)
        self.fake.ctl("POST", "tokens/expire", {"refresh": True})
        self.assertEqual(self.refresh(issued["refresh_token"]).json()["error"], "invalid_grant")

    def test_public_client_needs_no_secret_confidential_one_does(self):
        # (grant fields, status, error); None leaves a field out.
        cases = [({"client_id": PUBLIC_CLIENT_ID, "client_secret": None}, 200, None),
                 ({"client_id": PUBLIC_CLIENT_ID, "client_secret": ""}, 200, None),
                 ({"client_id": PUBLIC_CLIENT_ID}, 401, "invalid_client"),
                 ({"client_secret": None}, 401, "invalid_client"),
                 ({"client_secret": ""}, 401, "invalid_client")]
        for over, status, error in cases:
            for grant in ("code", "refresh"):
                if grant == "code":
                    code = self.fake.ctl("POST", "auth/code", {})["code"]
                    r = self.code_grant(code, **over)
                else:
                    r = self.refresh(self.fake.ctl("POST", "tokens/issue")["refresh_token"], **over)
                self.assertEqual(r.status, status, (over, grant, r.body))
                if error:
                    self.assertEqual(r.json()["error"], error, (over, grant))
                else:
                    self.bearer = r.json()["access_token"]
                    self.ok(self.g("GET", ""))
        # A client registered without a secret is public.
        self.fake.ctl("POST", "settings", {"client_secret": ""})
        self.fake.ctl("POST", "auth/code", {"code": "c"})
        self.ok(self.fake.form({"grant_type": "authorization_code", "client_id": CLIENT_ID,
                                "code": "c"}))
        self.fake.ctl("POST", "settings", {"public_client_id": None})
        r = self.refresh(self.fake.ctl("POST", "tokens/issue")["refresh_token"],
                         client_id=PUBLIC_CLIENT_ID, client_secret="")
        self.assertEqual((r.status, r.json()["error"]), (400, "unauthorized_client"))

    def test_client_credentials_in_a_basic_header(self):
        secret = "s p:a+c%e/"
        self.fake.ctl("POST", "settings", {"client_secret": secret})

        def basic(client_id, password):
            pair = urllib.parse.quote_plus(client_id) + ":" + urllib.parse.quote_plus(password)
            return "Basic " + base64.b64encode(pair.encode("utf-8")).decode("ascii")

        token = {"grant_type": "refresh_token"}
        # (Authorization, extra form fields, status, error)
        cases = [(basic(CLIENT_ID, secret), {}, 200, None),
                 (basic(CLIENT_ID, secret), {"client_id": CLIENT_ID}, 200, None),
                 (basic(PUBLIC_CLIENT_ID, ""), {}, 200, None),
                 (basic(CLIENT_ID, "wrong"), {}, 401, "invalid_client"),
                 (basic(CLIENT_ID, ""), {}, 401, "invalid_client"),
                 (basic(CLIENT_ID, secret), {"client_secret": secret}, 400, "invalid_request"),
                 (basic(CLIENT_ID, secret), {"client_id": PUBLIC_CLIENT_ID}, 400, "invalid_request"),
                 ("Basic not-base64!", {}, 401, "invalid_client"),
                 ("Basic " + base64.b64encode(b"no-colon").decode("ascii"), {}, 401, "invalid_client")]
        for auth, extra, status, error in cases:
            fields = dict(token, refresh_token=self.fake.ctl("POST", "tokens/issue")["refresh_token"],
                          **extra)
            r = self.fake.request("POST", "/common/oauth2/v2.0/token",
                                  urllib.parse.urlencode(fields).encode("ascii"),
                                  {"Content-Type": "application/x-www-form-urlencoded",
                                   "Authorization": auth})
            self.assertEqual(r.status, status, (auth, extra, r.body))
            if error:
                self.assertEqual(r.json()["error"], error, (auth, extra))
                if status == 401:
                    self.assertTrue(r.header("WWW-Authenticate").startswith("Basic"))
            else:
                self.assertIn("access_token", r.json())
        # A code redeemed the same way; the log shows how, never the secret.
        self.fake.ctl("POST", "auth/code", {"code": "c"})
        r = self.fake.request("POST", "/common/oauth2/v2.0/token",
                              b"grant_type=authorization_code&code=c",
                              {"Content-Type": "application/x-www-form-urlencoded",
                               "Authorization": basic(CLIENT_ID, secret)})
        self.ok(r)
        entry = [e for e in self.log() if e["route"] == "token"][-1]
        self.assertEqual((entry["form"]["client_auth"], entry["form"]["client_secret_ok"]),
                         ("basic", True))
        self.assertEqual(entry["headers"]["Authorization"], "<redacted>")
        dump = json.dumps(self.fake.ctl("GET", "log"))
        self.assertNotIn(urllib.parse.quote_plus(secret), dump)
        self.assertNotIn(basic(CLIENT_ID, secret)[6:], dump)

    def test_graph_refuses_missing_unknown_and_expired_tokens(self):
        r = self.g("GET", "", token=False)
        self.assertEqual((r.status, self.error_code(r)), (401, "InvalidAuthenticationToken"))
        self.bearer = "made-up"
        r = self.g("GET", "")
        self.assertEqual((r.status, self.error_code(r)), (401, "InvalidAuthenticationToken"))
        self.bearer = self.fake.token()
        self.ok(self.g("GET", ""))
        self.fake.ctl("POST", "tokens/expire")
        r = self.g("GET", "")
        self.assertEqual((r.status, self.error_code(r)), (401, "InvalidAuthenticationToken"))
        self.assertIn("expired", r.json()["error"]["message"])
        entry = self.log()[-1]
        self.assertEqual(entry["auth"], "expired")
        self.assertEqual(entry["headers"]["Authorization"], "Bearer <redacted>")

    def test_token_lifetime_setting(self):
        self.fake.ctl("POST", "settings", {"token_lifetime": 0})
        body = self.fake.ctl("POST", "tokens/issue")
        self.assertEqual(body["expires_in"], 0)
        self.bearer = body["access_token"]
        self.assertEqual(self.g("GET", "").status, 401)


# ---- Account, items, listings ------------------------------------------------

class AccountTest(FakeCase):
    def test_me_and_drive(self):
        me = self.ok(self.fake.request("GET", "/v1.0/me", None,
                                       {"Authorization": "Bearer " + self.bearer}))
        self.assertEqual(me["@odata.context"], self.fake.origin + "/v1.0/$metadata#users/$entity")
        self.assertEqual(me["userPrincipalName"], "tester@example.com")
        self.assertEqual(me["displayName"], "Test User")
        drive = self.ok(self.g("GET", ""))
        self.assertEqual(drive["driveType"], "personal")
        self.assertEqual(drive["quota"]["used"], 0)
        self.seed("/a.bin", b"x" * 1000)
        drive = self.ok(self.g("GET", ""))
        q = drive["quota"]
        self.assertEqual(q["used"], 1000)
        self.assertEqual(q["total"] - q["remaining"], 1000)

    def test_settings_change_the_account(self):
        self.fake.ctl("POST", "settings", {"drive_type": "business", "display_name": None})
        self.assertEqual(self.ok(self.g("GET", ""))["driveType"], "business")
        me = self.ok(self.fake.request("GET", "/v1.0/me", None,
                                       {"Authorization": "Bearer " + self.bearer}))
        self.assertNotIn("displayName", me)
        r = self.fake.request("POST", "/_control/settings", {"no_such": 1})
        self.assertEqual(r.status, 400)

    def test_quota_limit_refuses_upload(self):
        self.fake.ctl("POST", "settings", {"quota_total": 100})
        r = self.g("PUT", "/items/root:/a.bin:/content", b"x" * 101)
        self.assertEqual((r.status, self.error_code(r)), (507, "quotaLimitReached"))


class ItemTest(FakeCase):
    def test_root_alias_and_item_fields(self):
        root = self.ok(self.g("GET", "/items/root"))
        self.assertNotEqual(root["id"], "root")
        self.assertIn("root", root)
        self.assertEqual(self.ok(self.g("GET", "/root"))["id"], root["id"])
        self.assertEqual(self.ok(self.g("GET", "/items/" + root["id"]))["id"], root["id"])
        data = b"hello world"
        seeded = self.seed("/docs/a.txt", data, modified="2020-01-02T03:04:05Z",
                           created=1500000000)
        item = self.ok(self.g("GET", "/items/" + urllib.parse.quote(seeded["id"])))
        self.assertEqual(item["name"], "a.txt")
        self.assertEqual(item["size"], 11)
        self.assertEqual(item["file"]["hashes"]["quickXorHash"], reference_quick_xor(data))
        self.assertEqual(item["file"]["hashes"]["sha1Hash"], hashlib.sha1(data).hexdigest().upper())
        self.assertEqual(item["fileSystemInfo"]["lastModifiedDateTime"], "2020-01-02T03:04:05Z")
        self.assertEqual(item["fileSystemInfo"]["createdDateTime"], "2017-07-14T02:40:00Z")
        self.assertEqual(item["parentReference"]["id"], seeded["parent_id"])
        self.assertEqual(item["parentReference"]["path"], "/drive/root:/docs")
        self.assertTrue(item["@microsoft.graph.downloadUrl"].startswith(self.fake.origin + "/"))
        for key in ("eTag", "cTag", "createdDateTime", "lastModifiedDateTime"):
            self.assertIn(key, item)
        folder = self.ok(self.g("GET", "/root:/docs"))
        self.assertEqual(folder["folder"]["childCount"], 1)
        self.assertEqual(folder["size"], 11)
        self.assertNotIn("@microsoft.graph.downloadUrl", folder)
        r = self.g("GET", "/items/NOPE")
        self.assertEqual((r.status, self.error_code(r)), (404, "itemNotFound"))

    def test_sha1_switches(self):
        self.seed("/a.txt", b"abc")
        self.fake.ctl("POST", "settings", {"omit_sha1": True})
        hashes = self.ok(self.g("GET", "/root:/a.txt"))["file"]["hashes"]
        self.assertEqual(list(hashes), ["quickXorHash"])
        self.fake.ctl("POST", "settings", {"omit_sha1": False, "drive_type": "business"})
        hashes = self.ok(self.g("GET", "/root:/a.txt"))["file"]["hashes"]
        self.assertEqual(list(hashes), ["quickXorHash"])

    def test_etag_changes_with_any_change_ctag_with_content(self):
        item = self.seed("/a.txt", b"one")
        renamed = self.ok(self.g("PATCH", "/items/" + item["id"], {"name": "b.txt"}))
        self.assertNotEqual(renamed["eTag"], item["eTag"])
        self.assertEqual(renamed["cTag"], item["cTag"])
        edited = self.fake.ctl("POST", "modify", {"id": item["id"], "content": "two"})
        self.assertNotEqual(edited["cTag"], renamed["cTag"])


class DriveIdTest(FakeCase):
    def drive_ids(self):
        """Every spelling of the drive id the service hands out: /me/drive,
        parentReference of root, items, children, delta and deleted items."""
        seen = {"drive": self.ok(self.g("GET", ""))["id"]}
        _, link, _ = DeltaTest.pass_(self, "/root/delta")
        folder = self.ok(self.g("POST", "/items/root/children", {"name": "d", "folder": {}}), 201)
        seen["created"] = folder["parentReference"]["driveId"]
        seen["root"] = self.ok(self.g("GET", "/root"))["parentReference"]["driveId"]
        child = self.seed("/d/f.txt", b"1")
        seen["item"] = self.ok(self.g("GET", "/items/" + child["id"]))["parentReference"]["driveId"]
        seen["children"] = self.ok(self.g("GET", "/items/%s/children" % folder["id"]))[
            "value"][0]["parentReference"]["driveId"]
        self.fake.ctl("POST", "delete", {"path": "/d/f.txt"})
        for e in DeltaTest.pass_(self, link)[0]:
            seen["deleted" if "deleted" in e else "delta " + e["name"]] = e["parentReference"]["driveId"]
        return seen, child["id"]

    def test_personal_drive_id_is_lower_case_everywhere(self):
        seen, item_id = self.drive_ids()
        drive_id = seen["drive"]
        self.assertRegex(drive_id, r"^[0-9a-f]{16}$")
        self.assertEqual(set(seen.values()), {drive_id}, seen)
        self.assertTrue(item_id.startswith(drive_id.upper() + "!"), item_id)
        me = self.ok(self.g("GET", self.fake.origin + "/v1.0/me"))
        self.assertEqual(me["id"], drive_id)
        # Addresses take either case on personal drives.
        for spelling in (drive_id, drive_id.upper()):
            self.ok(self.g("GET", "%s/v1.0/drives/%s/root" % (self.fake.origin, spelling)))

    def test_business_drive_id_has_the_services_shape(self):
        self.fake.ctl("POST", "reset", {"drive_type": "business"})
        self.bearer = self.fake.token()
        seen, _ = self.drive_ids()
        drive_id = seen["drive"]
        self.assertRegex(drive_id, r"^b![A-Za-z0-9_-]{64}$")
        self.assertTrue("-" in drive_id and "_" in drive_id, drive_id)
        self.assertEqual(set(seen.values()), {drive_id}, seen)
        me = self.ok(self.g("GET", self.fake.origin + "/v1.0/me"))
        self.assertNotEqual(me["id"], drive_id)
        # "!" plain or escaped reaches the drive; business ids are case-sensitive.
        self.seed("/a/b.txt", b"x")
        for spelling, status in ((drive_id, 200), (drive_id.replace("!", "%21"), 200),
                                 (urllib.parse.quote(drive_id, safe=""), 200),
                                 (drive_id.swapcase(), 404), ("b!" + "A" * 64, 404)):
            r = self.g("GET", "%s/v1.0/drives/%s/root:/a/b.txt:" % (self.fake.origin, spelling))
            self.assertEqual(r.status, status, spelling)
        # Each reset makes a new drive.
        self.fake.ctl("POST", "reset", {"drive_type": "business"})
        self.bearer = self.fake.token()
        self.assertNotEqual(self.ok(self.g("GET", ""))["id"], drive_id)


class PathAddressTest(FakeCase):
    def test_escapes_are_decoded_before_the_path_is_split(self):
        item = self.seed("/a b/c%d/e.txt", b"old")
        folder = self.fake.ctl("GET", "item?path=" + urllib.parse.quote("/a b"))
        drive = self.ok(self.g("GET", ""))["id"]
        addresses = ["/root:/a%20b/c%25d/e.txt:", "/root:%2Fa%20b%2Fc%25d%2Fe.txt:",
                     "/root:/a%20b%2Fc%25d%2Fe.txt", "/items/root:/a%20b%2Fc%25d/e.txt:",
                     "/items/%s:%%2Fc%%25d%%2Fe.txt:" % folder["id"],
                     "%s/v1.0/drives/%s/root:/a%%20b%%2Fc%%25d%%2Fe.txt:" % (self.fake.origin, drive)]
        for target in addresses:
            self.assertEqual(self.ok(self.g("GET", target))["id"], item["id"], target)
        # An escaped path reaches a folder's children and replaces, not re-creates.
        names = [c["name"] for c in self.ok(self.g("GET", "/root:/a%20b%2Fc%25d:/children"))["value"]]
        self.assertEqual(names, ["e.txt"])
        r = self.ok(self.g("PUT", "/root:/a%20b%2Fc%25d%2Fe.txt:/content", b"new"))
        self.assertEqual(r["id"], item["id"])
        self.assertEqual(self.content("/a b/c%d/e.txt"), b"new")
        self.assertEqual(len(self.tree()), 4)
        # Escapes are decoded once: "%252F" is a name holding "%2F", not a separator.
        self.seed("/x%2Fy.txt", b"1")
        self.ok(self.g("GET", "/root:/x%252Fy.txt:"))
        r = self.g("GET", "/root:/x%2Fy.txt:")
        self.assertEqual((r.status, self.error_code(r)), (404, "itemNotFound"))
        # An id is decoded on its own: escaped slashes in it address nothing else.
        r = self.g("GET", "/items/..%2F..%2Fme")
        self.assertEqual((r.status, self.error_code(r)), (404, "itemNotFound"))


class ChildrenTest(FakeCase):
    def walk(self, first):
        names, pages = [], 0
        r = self.ok(self.g("GET", first))
        while True:
            pages += 1
            names += [i["name"] for i in r["value"]]
            link = r.get("@odata.nextLink")
            if not link:
                return names, pages
            self.assertTrue(link.startswith(self.fake.origin + "/v1.0/"), link)
            r = self.ok(self.g("GET", link))

    def test_paging_honours_top_and_the_cap(self):
        for i in range(25):
            self.seed("/f/n%02d.txt" % i, b"x")
        want = ["n%02d.txt" % i for i in range(25)]
        self.assertEqual(self.walk("/root:/f:/children?top=10"), (want, 3))
        self.assertEqual(self.walk("/root:/f:/children?$top=1000"), (want, 1))
        self.fake.ctl("POST", "settings", {"page_size_cap": 7})
        self.assertEqual(self.walk("/root:/f:/children?top=1000"), (want, 4))

    def test_empty_folder_and_file(self):
        self.seed("/e", folder=True)
        r = self.ok(self.g("GET", "/root:/e:/children?top=1000"))
        self.assertEqual(r["value"], [])
        self.assertNotIn("@odata.nextLink", r)
        self.seed("/f.txt", b"x")
        self.assertEqual(self.g("GET", "/root:/f.txt:/children").status, 400)


class DeltaTest(FakeCase):
    def pass_(self, first):
        """All entries of one delta pass and its deltaLink."""
        entries, pages = [], 0
        r = self.ok(self.g("GET", first))
        while True:
            pages += 1
            entries += r["value"]
            if "@odata.nextLink" in r:
                self.assertNotIn("@odata.deltaLink", r)
                r = self.ok(self.g("GET", r["@odata.nextLink"]))
                continue
            self.assertTrue(r["@odata.deltaLink"].startswith(self.fake.origin + "/v1.0/"))
            return entries, r["@odata.deltaLink"], pages

    def test_first_pass_pages_then_changes(self):
        ids = {}
        for p in ("/a", "/a/x.txt", "/a/y.txt", "/b", "/b/z.txt", "/c.txt"):
            ids[p] = self.seed(p, None if "." not in p else b"1", folder="." not in p)["id"]
        entries, link, pages = self.pass_("/items/root/delta?top=3")
        root_id = self.fake.ctl("GET", "tree")["root_id"]
        self.assertEqual(pages, 3)
        self.assertEqual({e["id"] for e in entries}, set(ids.values()) | {root_id})
        pos = {e["id"]: n for n, e in enumerate(entries)}
        self.assertLess(pos[ids["/a"]], pos[ids["/a/x.txt"]])
        paths = {e["id"]: e["parentReference"].get("path") for e in entries}
        self.assertEqual((paths[ids["/a"]], paths[ids["/a/x.txt"]]), ("/drive/root:", "/drive/root:/a"))
        # Nothing changed: one empty page.
        entries, link, _ = self.pass_(link)
        self.assertEqual(entries, [])
        # Create, edit, move, rename, delete.
        new = self.ok(self.g("PUT", "/items/root:/new.txt:/content", b"n"), 201)
        self.fake.ctl("POST", "modify", {"path": "/a/x.txt", "content": "edited"})
        self.ok(self.g("PATCH", "/items/" + ids["/a/y.txt"], {"parentReference": {"id": ids["/b"]}}))
        self.ok(self.g("PATCH", "/items/" + ids["/c.txt"], {"name": "d.txt"}))
        self.assertEqual(self.g("DELETE", "/items/" + ids["/b/z.txt"]).status, 204)
        entries, link, _ = self.pass_(link)
        by_id = {e["id"]: e for e in entries}
        self.assertIn(new["id"], by_id)
        self.assertIn(ids["/a/x.txt"], by_id)
        self.assertEqual(by_id[ids["/a/y.txt"]]["parentReference"]["id"], ids["/b"])
        self.assertEqual(by_id[ids["/c.txt"]]["name"], "d.txt")
        self.assertIn("deleted", by_id[ids["/b/z.txt"]])
        self.assertNotIn("deleted", by_id[ids["/a/x.txt"]])
        entries, _, _ = self.pass_(link)
        self.assertEqual(entries, [])

    def test_parent_path_on_personal_drives_only(self):
        ids = {p: self.seed(p, folder=True)["id"] for p in ("/a", "/a/b c")}
        ids["/a/b c/f.txt"] = self.seed("/a/b c/f.txt", b"1")["id"]
        want = {ids["/a"]: "/drive/root:", ids["/a/b c"]: "/drive/root:/a",
                ids["/a/b c/f.txt"]: "/drive/root:/a/b c"}
        entries, link, _ = self.pass_("/root/delta")
        got = {e["id"]: e["parentReference"].get("path") for e in entries if e["id"] in want}
        self.assertEqual(got, want)
        root = [e for e in entries if "root" in e][0]
        self.assertNotIn("path", root["parentReference"])
        # A move shows the new path in the next pass.
        self.ok(self.g("PATCH", "/items/" + ids["/a/b c/f.txt"], {"parentReference": {"id": ids["/a"]}}))
        moved = [e for e in self.pass_(link)[0] if e["id"] == ids["/a/b c/f.txt"]]
        self.assertEqual(moved[0]["parentReference"]["path"], "/drive/root:/a")
        # Business delta leaves the path out; a plain item reply keeps it.
        self.fake.ctl("POST", "settings", {"drive_type": "business"})
        entries, _, _ = self.pass_("/root/delta")
        self.assertEqual([e["id"] for e in entries if "path" in e["parentReference"]], [])
        item = self.ok(self.g("GET", "/items/" + ids["/a/b c"]))
        self.assertEqual(item["parentReference"]["path"], "/drive/root:/a")

    def test_deleted_folder_lists_its_contents_as_deleted(self):
        folder = self.seed("/d", folder=True)["id"]
        child = self.seed("/d/f.txt", b"1")["id"]
        _, link, _ = self.pass_("/root/delta")
        self.g("DELETE", "/items/" + folder)
        entries, _, _ = self.pass_(link)
        deleted = [e["id"] for e in entries if "deleted" in e]
        self.assertEqual(sorted(deleted), sorted([folder, child]))
        self.assertLess(deleted.index(child), deleted.index(folder))

    def test_folder_rename_does_not_list_descendants(self):
        self.fake.ctl("POST", "settings", {"delta_ancestors": False})
        folder = self.seed("/d", folder=True)["id"]
        child = self.seed("/d/f.txt", b"1")["id"]
        _, link, _ = self.pass_("/root/delta")
        self.ok(self.g("PATCH", "/items/" + folder, {"name": "e"}))
        ids = [e["id"] for e in self.pass_(link)[0]]
        self.assertEqual(ids, [folder])
        self.assertNotIn(child, ids)

    def test_expired_or_unknown_token_gives_410(self):
        _, link, _ = self.pass_("/root/delta")
        self.fake.ctl("POST", "delta/expire")
        for target in (link, "/root/delta?token=garbage"):
            r = self.g("GET", target)
            self.assertEqual(r.status, 410)
            self.assertEqual(self.error_code(r), "resyncRequired")
            self.assertEqual(r.header("Location"), self.fake.origin + "/v1.0/me/drive/root/delta")

    def test_latest_token_skips_existing_items(self):
        self.seed("/a.txt", b"1")
        entries, link, _ = self.pass_("/root/delta?token=latest")
        self.assertEqual(entries, [])
        item = self.seed("/b.txt", b"2")
        self.assertIn(item["id"], [e["id"] for e in self.pass_(link)[0]])


# ---- Downloads -------------------------------------------------------------------

class DownloadTest(FakeCase):
    def test_whole_and_ranged(self):
        data = bytes(range(256)) * 40
        url = self.seed("/a.bin", data)["graph"]["@microsoft.graph.downloadUrl"]
        r = self.fake.request("GET", url)
        self.assertEqual((r.status, r.body), (200, data))
        r = self.fake.request("GET", url, headers={"Range": "bytes=1000-"})
        self.assertEqual((r.status, r.body), (206, data[1000:]))
        self.assertEqual(r.header("Content-Range"), "bytes 1000-10239/10240")
        r = self.fake.request("GET", url, headers={"Range": "bytes=10-19"})
        self.assertEqual((r.status, r.body), (206, data[10:20]))
        r = self.fake.request("GET", url, headers={"Range": "bytes=20000-"})
        self.assertEqual(r.status, 416)
        self.assertEqual(self.fake.ctl("GET", "violations")["violations"], [])

    def test_authorization_on_download_is_a_violation(self):
        url = self.seed("/a.bin", b"abc")["graph"]["@microsoft.graph.downloadUrl"]
        r = self.fake.request("GET", url, headers={"Authorization": "Bearer " + self.bearer})
        self.assertEqual(r.status, 200)
        violations = self.fake.ctl("GET", "violations")["violations"]
        self.assertEqual(len(violations), 1)
        self.assertEqual(violations[0]["kind"], "authorization_on_preauthenticated_url")
        self.fake.ctl("POST", "settings", {"strict_preauth": True})
        r = self.fake.request("GET", url, headers={"Authorization": "Bearer " + self.bearer})
        self.assertEqual(r.status, 401)

    def test_content_redirect_and_deleted_item(self):
        item = self.seed("/a.bin", b"abc")
        r = self.g("GET", "/items/%s/content" % item["id"])
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("Location"), item["graph"]["@microsoft.graph.downloadUrl"])
        self.fake.ctl("POST", "delete", {"id": item["id"]})
        r = self.fake.request("GET", item["graph"]["@microsoft.graph.downloadUrl"])
        self.assertEqual(r.status, 404)


# ---- Uploads ---------------------------------------------------------------------

class SimpleUploadTest(FakeCase):
    def test_conflict_behaviours(self):
        first = self.ok(self.g("PUT", "/items/root:/a%20b.txt:/content", b"1"), 201)
        self.assertEqual(first["name"], "a b.txt")
        r = self.g("PUT", "/items/root:/a%20b.txt:/content?@microsoft.graph.conflictBehavior=rename",
                   b"2")
        self.assertEqual(self.ok(r, 201)["name"], "a b 1.txt")
        r = self.g("PUT", "/items/root:/A%20B.txt:/content?@microsoft.graph.conflictBehavior=rename",
                   b"3")
        self.assertEqual(self.ok(r, 201)["name"], "A B 2.txt")
        r = self.g("PUT", "/items/root:/a%20b.txt:/content?@microsoft.graph.conflictBehavior=fail",
                   b"4")
        self.assertEqual((r.status, self.error_code(r)), (409, "nameAlreadyExists"))
        r = self.g("PUT", "/items/root:/a%20b.txt:/content?@microsoft.graph.conflictBehavior=replace",
                   b"5")
        self.assertEqual(self.ok(r)["id"], first["id"])
        self.assertEqual(self.content("/a b.txt"), b"5")
        self.ok(self.g("PUT", "/items/root:/noext:/content?@microsoft.graph.conflictBehavior=rename",
                       b""), 201)
        r = self.g("PUT", "/items/root:/noext:/content?@microsoft.graph.conflictBehavior=rename", b"")
        self.assertEqual(self.ok(r, 201)["name"], "noext 1")

    def test_replace_by_id_and_empty_file(self):
        item = self.seed("/d/a.txt", b"old")
        r = self.ok(self.g("PUT", "/items/%s/content" % item["id"], b"new content"))
        self.assertEqual((r["id"], r["size"]), (item["id"], 11))
        self.assertEqual(r["file"]["hashes"]["sha1Hash"],
                         hashlib.sha1(b"new content").hexdigest().upper())
        folder = self.tree()["/d"]["id"]
        r = self.ok(self.g("PUT", "/items/%s:/empty.txt:/content" % folder, b""), 201)
        self.assertEqual(r["size"], 0)
        self.assertEqual(r["file"]["hashes"]["quickXorHash"], "AAAAAAAAAAAAAAAAAAAAAAAAAAA=")
        self.assertEqual(self.g("PUT", "/items/%s/content" % folder, b"x").status, 400)
        self.assertEqual(self.g("PUT", "/items/NOPE:/a.txt:/content", b"x").status, 404)

    def test_chunked_body_and_expect_continue(self):
        s = socket.create_connection(("127.0.0.1", self.fake.port))
        try:
            s.sendall(("PUT /v1.0/me/drive/items/root:/c.txt:/content HTTP/1.1\r\n"
                       "Host: x\r\nAuthorization: Bearer %s\r\nExpect: 100-continue\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n" % self.bearer).encode("ascii"))
            f = s.makefile("rb")
            self.assertIn(b"100", f.readline())
            f.readline()
            s.sendall(b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n")
            status = f.readline()
            self.assertIn(b"201", status)
        finally:
            s.close()
        self.assertEqual(self.content("/c.txt"), b"hello world")

    def test_refusal_before_the_body_with_expect(self):
        # A refused request never asks for its body.
        s = socket.create_connection(("127.0.0.1", self.fake.port))
        try:
            s.sendall(("PUT /v1.0/me/drive/items/NOPE:/c.txt:/content HTTP/1.1\r\n"
                       "Host: x\r\nAuthorization: Bearer %s\r\nExpect: 100-continue\r\n"
                       "Content-Length: 100000000\r\n\r\n" % self.bearer).encode("ascii"))
            line = s.makefile("rb").readline()
            self.assertIn(b"404", line)
        finally:
            s.close()


class UploadSessionTest(FakeCase):
    def test_new_file_in_fragments(self):
        data = random.Random(1).randbytes(2 * UNIT + 1000)
        url = self.new_session("/items/root:/big.bin:/createUploadSession",
                               {"item": {"@microsoft.graph.conflictBehavior": "rename"}})
        self.assertTrue(url.startswith(self.fake.origin + "/"))
        r = self.put_fragment(url, data[:UNIT], 0, len(data))
        self.assertEqual(self.ok(r, 202)["nextExpectedRanges"], ["%d-" % UNIT])
        self.assertEqual(self.ok(self.fake.request("GET", url))["nextExpectedRanges"], ["%d-" % UNIT])
        self.ok(self.put_fragment(url, data[UNIT:2 * UNIT], UNIT, len(data)), 202)
        item = self.ok(self.put_fragment(url, data[2 * UNIT:], 2 * UNIT, len(data)), 201)
        self.assertEqual(item["size"], len(data))
        self.assertEqual(item["file"]["hashes"]["quickXorHash"], reference_quick_xor(data))
        self.assertEqual(self.content("/big.bin"), data)
        self.assertEqual(self.fake.request("GET", url).status, 404)
        # No Authorization header was sent to the session address.
        self.assertEqual(self.fake.ctl("GET", "violations")["violations"], [])

    def test_replace_gives_200_and_keeps_the_id(self):
        old = self.seed("/a.bin", b"old")
        for target in ("/items/%s/createUploadSession" % old["id"],
                       "/items/root:/a.bin:/createUploadSession"):
            url = self.new_session(target)
            item = self.ok(self.put_fragment(url, b"brand new", 0, 9))
            self.assertEqual((item["id"], item["size"]), (old["id"], 9))

    def test_rename_behaviour_applies_at_commit(self):
        self.seed("/a.bin", b"old")
        url = self.new_session("/items/root:/a.bin:/createUploadSession",
                               {"item": {"@microsoft.graph.conflictBehavior": "rename"}})
        self.assertEqual(self.ok(self.put_fragment(url, b"x", 0, 1), 201)["name"], "a 1.bin")
        r = self.g("POST", "/items/root:/a.bin:/createUploadSession",
                   {"item": {"@microsoft.graph.conflictBehavior": "fail"}})
        self.assertEqual((r.status, self.error_code(r)), (409, "nameAlreadyExists"))

    def test_fragment_rules(self):
        total = 3 * UNIT
        url = self.new_session()
        # Not a multiple of 320 KiB and not the last fragment.
        r = self.put_fragment(url, b"x" * 1000, 0, total)
        self.assertEqual(r.status, 400)
        # Out of order.
        r = self.put_fragment(url, b"x" * UNIT, UNIT, total)
        self.assertEqual(r.status, 416)
        self.ok(self.put_fragment(url, b"x" * UNIT, 0, total), 202)
        # Already received.
        r = self.put_fragment(url, b"x" * UNIT, 0, total)
        self.assertEqual(r.status, 416)
        # Content-Range that does not fit the body.
        r = self.fake.request("PUT", url, b"x" * 10, {"Content-Range": "bytes %d-%d/%d"
                                                       % (UNIT, UNIT + 20, total)})
        self.assertEqual(r.status, 400)
        # The rule can be switched off.
        self.fake.ctl("POST", "settings", {"fragment_multiple": 0})
        self.ok(self.put_fragment(url, b"x" * 1000, UNIT, total), 202)

    def test_fragment_over_60_mib_is_refused_before_its_body(self):
        url = self.new_session()
        path = urllib.parse.urlsplit(url).path
        size = 60 * 1024 * 1024 + UNIT
        s = socket.create_connection(("127.0.0.1", self.fake.port))
        try:
            s.sendall(("PUT %s HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                       "Content-Length: %d\r\nContent-Range: bytes 0-%d/%d\r\n\r\n"
                       % (path, size, size - 1, size * 2)).encode("ascii"))
            self.assertIn(b"413", s.makefile("rb").readline())
        finally:
            s.close()

    def test_cancel(self):
        url = self.new_session()
        self.ok(self.put_fragment(url, b"x" * UNIT, 0, 2 * UNIT), 202)
        self.assertEqual(self.fake.request("DELETE", url).status, 204)
        self.assertEqual(self.put_fragment(url, b"x" * UNIT, UNIT, 2 * UNIT).status, 404)
        self.assertNotIn("/big.bin", self.tree())

    def test_expired_session(self):
        url = self.new_session()
        self.fake.ctl("POST", "upload-sessions/expire")
        self.assertEqual(self.put_fragment(url, b"x", 0, 1).status, 404)

    def test_session_carries_file_times(self):
        url = self.new_session(body={"item": {"fileSystemInfo": {
            "lastModifiedDateTime": "2019-05-06T07:08:09Z"}}})
        item = self.ok(self.put_fragment(url, b"x", 0, 1), 201)
        self.assertEqual(item["fileSystemInfo"]["lastModifiedDateTime"], "2019-05-06T07:08:09Z")

    def test_large_file_streams_through(self):
        size = 20 * 1000 * 1000
        src = random.Random(3).randbytes(size)
        url = self.new_session()
        window = 8192000
        pos = 0
        while pos < size:
            r = self.put_fragment(url, src[pos:pos + window], pos, size)
            pos += window
        item = self.ok(r, 201)
        self.assertEqual(item["file"]["hashes"]["sha1Hash"], hashlib.sha1(src).hexdigest().upper())
        q = fake_graph.QuickXor().update(src)
        self.assertEqual(item["file"]["hashes"]["quickXorHash"], q.b64())
        r = self.fake.request("GET", item["@microsoft.graph.downloadUrl"])
        self.assertEqual(r.body, src)
        r = self.fake.request("GET", item["@microsoft.graph.downloadUrl"],
                              headers={"Range": "bytes=%d-" % (size - 5000)})
        self.assertEqual((r.status, r.body), (206, src[-5000:]))


# ---- Changes ----------------------------------------------------------------------

class ChangeTest(FakeCase):
    def test_patch_rename_move_and_times(self):
        a = self.seed("/a.txt", b"1", modified=1000, created=900)
        dst = self.seed("/dst", folder=True)
        r = self.ok(self.g("PATCH", "/items/" + a["id"], {
            "fileSystemInfo": {"createdDateTime": "2001-01-01T00:00:00Z",
                               "lastModifiedDateTime": "2002-02-02T00:00:00Z"},
            "parentReference": {"id": dst["id"]}, "name": "b.txt"}))
        self.assertEqual((r["name"], r["parentReference"]["id"]), ("b.txt", dst["id"]))
        self.assertEqual(r["fileSystemInfo"]["createdDateTime"], "2001-01-01T00:00:00Z")
        self.assertEqual(r["fileSystemInfo"]["lastModifiedDateTime"], "2002-02-02T00:00:00Z")
        self.assertEqual(set(self.tree()), {"/", "/dst", "/dst/b.txt"})

    def test_patch_onto_taken_name_is_409(self):
        a = self.seed("/a.txt", b"1")
        self.seed("/d/b.txt", b"2")
        d = self.tree()["/d"]["id"]
        for body in ({"name": "B.TXT", "parentReference": {"id": d}},
                     {"parentReference": {"id": d}, "name": "b.txt"}):
            r = self.g("PATCH", "/items/" + a["id"], body)
            self.assertEqual((r.status, self.error_code(r)), (409, "nameAlreadyExists"))
        # A change of case on the item itself is no conflict.
        self.assertEqual(self.ok(self.g("PATCH", "/items/" + a["id"], {"name": "A.txt"}))["name"],
                         "A.txt")

    def test_patch_refusals(self):
        d = self.seed("/d", folder=True)
        sub = self.seed("/d/e", folder=True)
        r = self.g("PATCH", "/items/" + d["id"], {"parentReference": {"id": sub["id"]}})
        self.assertEqual(r.status, 400)
        r = self.g("PATCH", "/items/" + d["id"], {"name": "x"}, {"If-Match": '"stale"'})
        self.assertEqual(r.status, 412)
        r = self.g("PATCH", "/items/" + d["id"], {"parentReference": {"id": "NOPE"}})
        self.assertEqual(r.status, 404)

    def test_create_folder(self):
        root = self.tree()["/"]["id"]
        r = self.ok(self.g("POST", "/items/%s/children" % root, {"name": "New", "folder": {}}), 201)
        self.assertEqual(r["folder"]["childCount"], 0)
        r = self.g("POST", "/items/root/children", {"name": "new", "folder": {}})
        self.assertEqual((r.status, self.error_code(r)), (409, "nameAlreadyExists"))
        r = self.g("POST", "/items/root/children", {"name": "new", "folder": {},
                                                    "@microsoft.graph.conflictBehavior": "rename"})
        self.assertEqual(self.ok(r, 201)["name"], "new 1")
        self.assertEqual(self.g("POST", "/items/NOPE/children",
                                {"name": "x", "folder": {}}).status, 404)

    def test_delete_file_and_folder(self):
        f = self.seed("/d/e/f.txt", b"1")
        d = self.tree()["/d"]["id"]
        self.assertEqual(self.g("DELETE", "/items/" + f["id"]).status, 204)
        self.assertEqual(self.g("GET", "/items/" + f["id"]).status, 404)
        self.seed("/d/g.txt", b"1")
        r = self.g("DELETE", "/items/" + d)
        self.assertEqual((r.status, r.body), (204, b""))
        self.assertEqual(set(self.tree()), {"/"})
        self.assertEqual(self.ok(self.g("GET", ""))["quota"]["used"], 0)
        self.assertEqual(self.g("DELETE", "/items/root").status, 403)

    def test_name_rules(self):
        bad = ['a"b', "a*b", "a:b", "a<b", "a>b", "a?b", "a\\b", "a|b", " lead", "trail ",
               "dot.", "CON", "nul", "COM1", "LPT9", ".lock", "desktop.ini", "~$doc.docx",
               "x_vti_y"]
        for name in bad:
            quoted = urllib.parse.quote(name, safe="")
            r = self.g("PUT", "/items/root:/%s:/content" % quoted, b"x")
            self.assertEqual((r.status, self.error_code(r)), (400, "invalidRequest"), name)
            r = self.g("POST", "/items/root/children", {"name": name, "folder": {}})
            self.assertEqual(r.status, 400, name)
        ok = self.seed("/ok.txt", b"1")
        r = self.g("PATCH", "/items/" + ok["id"], {"name": "bad|name"})
        self.assertEqual(r.status, 400)
        for name in ("con.txt", "a.b.c", "été ü.txt", ".hidden"):
            r = self.g("PUT", "/items/root:/%s:/content" % urllib.parse.quote(name), b"x")
            self.assertEqual(r.status, 201, name)


class BusinessVersionTest(FakeCase):
    ARGS = ["--drive-type", "business"]

    def versions(self, item_id):
        return self.ok(self.g("GET", "/items/%s/versions" % item_id))["value"]

    def test_replacements_and_time_updates_keep_versions(self):
        item = self.seed("/a.txt", b"v1", modified=1000)
        self.assertNotIn("!", item["id"])
        self.ok(self.g("PUT", "/items/%s/content" % item["id"], b"v2"))
        self.ok(self.g("PATCH", "/items/" + item["id"], {"fileSystemInfo": {
            "createdDateTime": "2001-01-01T00:00:00Z",
            "lastModifiedDateTime": "2002-02-02T00:00:00Z"}}))
        v = self.versions(item["id"])
        self.assertEqual(len(v), 3)
        self.assertEqual(v[0]["lastModifiedDateTime"], "2002-02-02T00:00:00Z")
        self.assertEqual(v[-1]["lastModifiedDateTime"], "1970-01-01T00:16:40Z")
        self.assertEqual([x["size"] for x in v], [2, 2, 2])
        r = self.g("DELETE", "/items/%s/versions/%s" % (item["id"], v[1]["id"]))
        self.assertEqual(r.status, 204)
        self.assertEqual([x["id"] for x in self.versions(item["id"])], [v[0]["id"], v[2]["id"]])
        r = self.g("DELETE", "/items/%s/versions/%s" % (item["id"], v[0]["id"]))
        self.assertEqual(r.status, 403)
        r = self.g("DELETE", "/items/%s/versions/nope" % item["id"])
        self.assertEqual(r.status, 404)
        self.assertEqual(self.content("/a.txt"), b"v2")

    def test_unchanged_times_make_no_version(self):
        item = self.seed("/a.txt", b"v1", modified=1000, created=1000)
        self.ok(self.g("PATCH", "/items/" + item["id"], {"name": "b.txt", "fileSystemInfo": {
            "createdDateTime": "1970-01-01T00:16:40Z",
            "lastModifiedDateTime": "1970-01-01T00:16:40Z"}}))
        self.assertEqual(len(self.versions(item["id"])), 1)


class PersonalVersionTest(FakeCase):
    def test_personal_drive_keeps_only_the_current_version(self):
        item = self.seed("/a.txt", b"v1")
        self.ok(self.g("PUT", "/items/%s/content" % item["id"], b"v2"))
        v = self.ok(self.g("GET", "/items/%s/versions" % item["id"]))["value"]
        self.assertEqual(len(v), 1)


# ---- Faults and control ---------------------------------------------------------

class FaultTest(FakeCase):
    def test_status_with_retry_after_for_the_next_n_matches(self):
        self.fake.ctl("POST", "faults", {"method": "GET", "path": "^/v1.0/me/drive$", "count": 2,
                                         "status": 429, "retry_after": 7})
        for _ in range(2):
            r = self.g("GET", "")
            self.assertEqual((r.status, r.header("Retry-After")), (429, "7"))
            self.assertEqual(self.error_code(r), "activityLimitReached")
        self.ok(self.g("GET", ""))
        entries = [e for e in self.log() if e["path"] == "/v1.0/me/drive"]
        self.assertEqual([e["status"] for e in entries], [429, 429, 200])

    def test_custom_body_skip_and_route(self):
        self.fake.ctl("POST", "faults", {"route": "graph", "skip": 1, "status": 500,
                                         "body": {"error": {"code": "UnknownError"}}})
        self.ok(self.g("GET", ""))
        r = self.g("GET", "")
        self.assertEqual((r.status, r.json()), (500, {"error": {"code": "UnknownError"}}))
        self.ok(self.g("GET", ""))

    def test_delay(self):
        self.fake.ctl("POST", "faults", {"path": "^/v1.0/me/drive$", "delay_ms": 300})
        start = time.monotonic()
        self.ok(self.g("GET", ""))
        self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_download_cut_mid_body_then_resumed(self):
        data = random.Random(2).randbytes(100000)
        url = self.seed("/a.bin", data)["graph"]["@microsoft.graph.downloadUrl"]
        for mode in ("reset", "fin"):
            self.fake.ctl("POST", "faults", {"route": "download", "close_after_bytes": 30000,
                                             "close_mode": mode})
            with self.assertRaises((http.client.IncompleteRead, ConnectionError)):
                self.fake.request("GET", url)
        r = self.fake.request("GET", url, headers={"Range": "bytes=30000-"})
        self.assertEqual((r.status, r.body), (206, data[30000:]))

    def test_reset_comes_after_every_byte_before_it(self):
        data = random.Random(3).randbytes(4 * 1024 * 1024)
        url = self.seed("/r.bin", data)["graph"]["@microsoft.graph.downloadUrl"]
        cut = 3 * 1024 * 1024 + 7
        self.fake.ctl("POST", "faults", {"route": "download", "close_after_bytes": cut})
        path = urllib.parse.urlsplit(url).path
        s = socket.create_connection(("127.0.0.1", self.fake.port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode("ascii"))
        got = bytearray()
        reset = False
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                reset = True
                break
            if not chunk:
                break
            got += chunk
        s.close()
        head, _, body = bytes(got).partition(b"\r\n\r\n")
        self.assertTrue(reset)
        self.assertEqual(body, data[:cut])

    def test_download_ignoring_range(self):
        url = self.seed("/a.bin", b"0123456789")["graph"]["@microsoft.graph.downloadUrl"]
        self.fake.ctl("POST", "faults", {"route": "download", "ignore_range": True})
        r = self.fake.request("GET", url, headers={"Range": "bytes=5-"})
        self.assertEqual((r.status, r.body), (200, b"0123456789"))
        r = self.fake.request("GET", url, headers={"Range": "bytes=5-"})
        self.assertEqual((r.status, r.body), (206, b"56789"))

    def test_fragment_cut_mid_body_is_not_kept(self):
        data = random.Random(4).randbytes(2 * UNIT)
        url = self.g("POST", "/items/root:/a.bin:/createUploadSession").json()["uploadUrl"]
        self.fake.ctl("POST", "faults", {"route": "upload", "method": "PUT",
                                         "cut_request_after_bytes": 1000})
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            self.put_fragment(url, data[:UNIT], 0, len(data))
        self.assertEqual(self.ok(self.fake.request("GET", url))["nextExpectedRanges"], ["0-"])
        self.ok(self.put_fragment(url, data[:UNIT], 0, len(data)), 202)
        item = self.ok(self.put_fragment(url, data[UNIT:], UNIT, len(data)), 201)
        self.assertEqual(item["file"]["hashes"]["sha1Hash"], hashlib.sha1(data).hexdigest().upper())

    def test_drop_and_token_route(self):
        self.fake.ctl("POST", "faults", {"route": "token", "status": 503, "retry_after": 1})
        r = self.fake.form({"grant_type": "refresh_token"})
        self.assertEqual((r.status, r.header("Retry-After")), (503, "1"))
        self.fake.ctl("POST", "faults", {"route": "graph", "drop": True})
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            self.g("GET", "")
        self.ok(self.g("GET", ""))
        faults = self.fake.ctl("GET", "faults")["faults"]
        self.assertEqual([f["hits"] for f in faults], [1, 1])
        self.fake.ctl("DELETE", "faults")
        self.assertEqual(self.fake.ctl("GET", "faults")["faults"], [])


class ControlTest(FakeCase):
    def test_seed_modify_delete_and_tree(self):
        big = self.fake.ctl("POST", "seed", {"path": "/r.bin", "size": 500000, "seed": 9})
        self.assertEqual(big["size"], 500000)
        again = self.fake.ctl("POST", "seed", {"path": "/r2.bin", "size": 500000, "seed": 9})
        self.assertEqual(big["sha1Hash"], again["sha1Hash"])
        src = os.path.join(self.tmp(), "src.bin")
        with open(src, "wb") as f:
            f.write(b"from disk")
        self.fake.ctl("POST", "seed", {"path": "/disk.txt", "source_path": src})
        self.assertEqual(self.content("/disk.txt"), b"from disk")
        a = self.seed("/a.txt", b"1")
        self.seed("/sub", folder=True)
        moved = self.fake.ctl("POST", "modify", {"id": a["id"], "parent_path": "/sub",
                                                 "name": "b.txt", "modified": 5000})
        self.assertEqual((moved["path"], moved["modified"]), ("/sub/b.txt", 5000))
        self.fake.ctl("POST", "delete", {"path": "/sub"})
        self.assertEqual(set(self.tree()), {"/", "/r.bin", "/r2.bin", "/disk.txt"})
        item = self.fake.ctl("GET", "item?path=/disk.txt")
        self.assertEqual(item["graph"]["name"], "disk.txt")
        r = self.fake.request("GET", "/_control/content?path=/disk.txt")
        self.assertEqual(r.body, b"from disk")

    def test_modify_and_delete_report_the_content_they_replaced(self):
        a = self.seed("/a.txt", b"first")
        changed = self.fake.ctl("POST", "modify", {"path": "/a.txt", "content": "second"})
        self.assertEqual(changed["previous_quickXorHash"], a["quickXorHash"])
        self.assertNotEqual(changed["quickXorHash"], a["quickXorHash"])
        folder = self.fake.ctl("POST", "seed", {"path": "/d", "folder": True})
        self.assertIsNone(self.fake.ctl("POST", "modify", {"path": "/d", "name": "e"})["previous_quickXorHash"])
        inner = self.seed("/e/x/in.txt", b"inner")
        gone = self.fake.ctl("POST", "delete", {"path": "/e"})
        self.assertEqual(gone["files"], [{"path": "/e/x/in.txt", "quickXorHash": inner["quickXorHash"]}])
        self.assertIn(folder["id"], gone["deleted"])
        r = self.fake.request("POST", "/_control/seed", json.dumps({"path": "/a.txt", "content": "x",
                                                                     "exclusive": True}).encode())
        self.assertEqual(r.status, 409)
        self.assertEqual(self.content("/a.txt"), b"second")
        gone = self.fake.ctl("POST", "delete", {"path": "/a.txt"})
        self.assertEqual(gone["files"], [{"path": "/a.txt", "quickXorHash": changed["quickXorHash"]}])

    def test_log_and_reset(self):
        self.g("GET", "")
        last = self.fake.ctl("GET", "log")["last"]
        self.g("GET", "/root")
        entries = self.fake.ctl("GET", "log?since=%d" % last)["requests"]
        self.assertEqual([e["path"] for e in entries], ["/v1.0/me/drive/root"])
        self.assertFalse(any(e["path"].startswith("/_control") for e in self.log()))
        self.seed("/a.txt", b"1")
        self.fake.ctl("POST", "reset")
        self.assertEqual(set(self.tree()), {"/"})
        self.assertEqual(self.log(), [])
        # Tokens go with a reset.
        self.assertEqual(self.g("GET", "").status, 401)

    def test_control_is_not_reachable_through_graph(self):
        r = self.g("GET", "/items/root:/_control/tree:")
        self.assertEqual(r.status, 404)
        r = self.fake.request("GET", "/v1.0/_control/tree",
                              headers={"Authorization": "Bearer " + self.bearer})
        self.assertNotEqual(r.status, 200)

    def tmp(self):
        import tempfile
        d = tempfile.mkdtemp(prefix="fake_graph_test.")
        self.addCleanup(lambda: __import__("shutil").rmtree(d, ignore_errors=True))
        return d


class KeepAliveTest(FakeCase):
    def test_many_requests_on_one_connection(self):
        self.seed("/a.txt", b"abc")
        conn = http.client.HTTPConnection("127.0.0.1", self.fake.port, timeout=30)
        try:
            for _ in range(20):
                conn.request("GET", "/v1.0/me/drive/root:/a.txt",
                             headers={"Authorization": "Bearer " + self.bearer})
                r = conn.getresponse()
                self.assertEqual(r.status, 200)
                r.read()
        finally:
            conn.close()


class StartupTest(unittest.TestCase):
    def test_stops_on_sigterm_and_removes_its_folder(self):
        import tempfile
        import shutil
        parent = tempfile.mkdtemp(prefix="fake_graph_start.")
        try:
            fake = Fake("--tmpdir", parent, "--port", "0")
            self.assertEqual(len(os.listdir(parent)), 1)
            fake.stop()
            self.assertEqual(fake.proc.returncode, 0)
            self.assertEqual(os.listdir(parent), [])
        finally:
            shutil.rmtree(parent, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
