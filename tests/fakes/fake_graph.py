#!/usr/bin/env python3
"""Fake Microsoft Graph v1.0 drive and identity token endpoint, for tests.

One process, one port on 127.0.0.1, one drive kept in memory with file
contents in blob files under its own temporary folder. It serves:

  POST /common/oauth2/v2.0/token     authorization-code and refresh-token grants
      for the confidential client (--client-id, --client-secret) and a public
      one (--public-client-id) that sends no secret; id and secret in the form
      or in an HTTP Basic Authorization header
  GET  /common/oauth2/v2.0/authorize sign-in page: signs the test user in at once
      and redirects to redirect_uri with a new code and the request's state
  /v1.0/me, /v1.0/me/drive, /v1.0/me/drive/...   (also /v1.0/drives/{id}/...)
      items by id, "root" alias, path addressing (items/{id}:/a/b:, escapes
      such as %2F decoded before the path is split), children with paging,
      root delta, PATCH, DELETE, POST children (folders), PUT .../content,
      createUploadSession, versions
  /_download/{key}                   pre-authenticated downloads (Range)
  /_upload/{key}                     upload sessions (PUT fragments, GET, DELETE)
  /_control/...                      test control interface (JSON in and out)

Drive ids: 16 lower-case hex digits on personal drives (item ids "HEX!N" carry
them in upper case), "b!" and 64 URL-safe Base64 characters on business
drives; each spelled the same in /me/drive, parentReference.driveId and
deleted items. Delta items carry parentReference.path on personal drives only.

On start it prints its origin ("http://127.0.0.1:PORT") on one line of
standard output and flushes; everything else goes to standard error.
SIGTERM or SIGINT stops it and removes its temporary folder.

Control interface (no authentication, never reachable through Graph routes):
  POST /_control/reset                 {settings...}   fresh drive, tokens, logs
  GET  /_control/settings, POST /_control/settings {key: value}
  POST /_control/seed     {"path", "folder"?, content?, "created"?, "modified"?,
                           "exclusive"? (409 when the item exists)}
  POST /_control/modify   {"id"|"path", content?, "name"?, "parent_id"|"parent_path"?,
                           "created"?, "modified"?}   (a change by another device)
                           -> the item's record and "previous_quickXorHash" (the
                           content hash before the change, files only)
  POST /_control/delete   {"id"|"path"} -> {"deleted": ids, "files": [{"path",
                           "quickXorHash"}] (every file removed, hashes as they were)}
  GET  /_control/tree[?content=0]      every item with path, hashes, versions
  GET  /_control/item?path=..|id=..    one item record
  GET  /_control/content?path=..|id=.. raw content
  GET  /_control/log[?since=N], DELETE /_control/log   request log
  GET  /_control/violations            Authorization sent to pre-authenticated URLs
  POST /_control/auth/code    {"code"?, "redirect_uri"?} -> {"code"}
  POST /_control/tokens/issue {"access_token"?, "refresh_token"?, "expires_in"?}
  POST /_control/tokens/expire {"access": true, "refresh": false}
  POST /_control/delta/expire          every delta token and page link -> 410
  POST /_control/upload-sessions/expire, GET /_control/upload-sessions
  POST /_control/faults {...}, GET /_control/faults, DELETE /_control/faults
  POST /_control/shutdown
Settings reply_latency_ms and connect_latency_ms (switches --reply-latency-ms,
--connect-latency-ms) delay every reply but the control interface's, the first
on each connection by both: a simulated internet for benchmarks.
Content for seed/modify: "content" (UTF-8 text), "content_b64", "source_path"
(a local file copied in), or "size" with optional "seed" (pseudo-random bytes).

A fault matches requests by "method" ("*" default), "path" (regular expression
searched in the request path) and "route" ("graph", "token", "download",
"upload"), lets "skip" matches pass, then acts on the next "count" matches
(default 1, -1 forever) with any of: "delay_ms"; "status" with "body" (JSON,
default an error body), "code", "message" and "retry_after"; "drop" (close
without reply); "close_after_bytes" (reply body cut after N bytes);
"cut_request_after_bytes" (connection cut after reading N body bytes);
"close_mode" ("reset" default: every byte written before it reaches the client,
then a reset; or "fin"); "ignore_range" (download answers
200 with the whole content).
"""

import argparse
import base64
import datetime
import fcntl
import hashlib
import json
import mimetypes
import os
import queue
import random
import re
import secrets
import shutil
import signal
import socket
import struct
import sys
import tempfile
import termios
import threading
import time
import traceback
import urllib.parse
import uuid
from html import escape as html_escape
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Transfer buffer: a multiple of 160 keeps QuickXor updates aligned.
CHUNK = 160 * 6553
MAX_JSON_BODY = 64 * 1024 * 1024
DRAIN_LIMIT = 128 * 1024 * 1024
FRAGMENT_UNIT = 327680
QX_SLICE = 160 * 400


# ---- Hashes -----------------------------------------------------------------

class QuickXor:
    """Microsoft's QuickXorHash: a 160-bit register, byte i XORed in at bit
    (11 * i) mod 160 (circular), the 64-bit length XORed into its last eight
    bytes. Bytes whose positions agree mod 160 land on the same bits, so the
    data is XOR-folded with big-integer arithmetic and rotated once at the end.
    """
    __slots__ = ("acc", "head", "length")

    def __init__(self):
        self.acc = 0
        self.head = 0
        self.length = 0

    def update(self, data):
        mv = memoryview(data).cast("B")
        n = len(mv)
        if n == 0:
            return self
        r = self.length % 160
        if r:
            k = min(160 - r, n)
            self.head ^= int.from_bytes(mv[:k], "little") << (8 * r)
            self.length += k
            mv = mv[k:]
            n -= k
            if n == 0:
                return self
        # Slices well under the allocator's mmap threshold: fresh big
        # integers then come from the heap instead of new pages.
        acc = self.acc
        for off in range(0, n, QX_SLICE):
            acc ^= int.from_bytes(mv[off:off + QX_SLICE], "little")
        self.acc = acc
        self.length += n
        return self

    def copy(self):
        c = QuickXor()
        c.acc, c.head, c.length = self.acc, self.head, self.length
        return c

    def digest(self):
        v = self.acc ^ self.head
        blocks = (v.bit_length() + 1279) // 1280
        while blocks > 1:
            keep = blocks - blocks // 2
            bits = keep * 1280
            v = (v & ((1 << bits) - 1)) ^ (v >> bits)
            blocks = keep
        folded = v.to_bytes(160, "little")
        s = 0
        for i, b in enumerate(folded):
            if b:
                s ^= b << ((i * 11) % 160)
        s = (s & ((1 << 160) - 1)) ^ (s >> 160)
        out = bytearray(s.to_bytes(20, "little"))
        for i, b in enumerate(self.length.to_bytes(8, "little")):
            out[12 + i] ^= b
        return bytes(out)

    def b64(self):
        return base64.b64encode(self.digest()).decode("ascii")


# ---- Small helpers ------------------------------------------------------------

def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(t)))


def parse_time(value):
    """Epoch seconds from an ISO 8601 text or a number; None when unusable."""
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return int(value)
    if not isinstance(value, str):
        return None
    text = value.strip()
    if text.endswith("Z") or text.endswith("z"):
        text = text[:-1] + "+00:00"
    m = re.match(r"^(.*T\d\d:\d\d:\d\d)(\.\d+)?(.*)$", text)
    if m:
        text = m.group(1) + m.group(3)
    try:
        dt = datetime.datetime.fromisoformat(text)
    except ValueError:
        return None
    if dt.tzinfo is None:
        dt = dt.replace(tzinfo=datetime.timezone.utc)
    return int(dt.timestamp())


def wait_sent(sock, limit=10.0):
    """Waits (up to limit seconds) until the peer has acknowledged every byte
    written, so that a reset loses none of the bytes sent before it."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            queued = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        except OSError:
            return
        if queued <= 0:
            return
        time.sleep(0.002)


class GraphError(Exception):
    def __init__(self, status, code, message, headers=None, inner=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.headers = headers or {}
        self.inner = inner

    def body(self):
        inner = {"date": iso(time.time()), "request-id": str(uuid.uuid4()),
                 "client-request-id": str(uuid.uuid4())}
        if self.inner:
            inner["code"] = self.inner
        return {"error": {"code": self.code, "message": self.message, "innerError": inner}}


class OAuthError(Exception):
    def __init__(self, status, error, description, codes=(70000,)):
        super().__init__(description)
        self.status = status
        self.error = error
        self.description = description
        self.codes = list(codes)

    def body(self):
        return {"error": self.error,
                "error_description": "AADSTS%d: %s" % (self.codes[0], self.description),
                "error_codes": self.codes, "timestamp": iso(time.time()),
                "trace_id": str(uuid.uuid4()), "correlation_id": str(uuid.uuid4())}


class CutConnection(Exception):
    """Raised to end a request by cutting its connection."""


DEFAULT_CODES = {400: "invalidRequest", 401: "InvalidAuthenticationToken", 403: "accessDenied",
                 404: "itemNotFound", 409: "nameAlreadyExists", 410: "resyncRequired",
                 412: "preconditionFailed", 413: "requestTooLarge", 416: "invalidRange",
                 423: "resourceLocked", 429: "activityLimitReached", 500: "generalException",
                 502: "badGateway", 503: "serviceNotAvailable", 504: "gatewayTimeout",
                 507: "quotaLimitReached"}

BAD_NAME_CHARS = set('"*:<>?/\\|')
RESERVED_NAMES = {".lock", "con", "prn", "aux", "nul", "desktop.ini"} | \
    {"com%d" % i for i in range(10)} | {"lpt%d" % i for i in range(10)}


def check_name(name):
    """Refuses names the service refuses, with its 400 reply."""
    if not isinstance(name, str) or name == "":
        raise GraphError(400, "invalidRequest", "The name is empty.")
    bad = None
    if any(c in BAD_NAME_CHARS or ord(c) < 32 for c in name):
        bad = "The provided name contains invalid characters."
    elif name != name.strip(" "):
        bad = "The provided name cannot begin or end with a space."
    elif name.endswith("."):
        bad = "The provided name cannot end with a period."
    elif name.lower() in RESERVED_NAMES or "_vti_" in name.lower() or name.startswith("~$"):
        bad = "The provided name is reserved."
    if bad:
        raise GraphError(400, "invalidRequest", bad)


def business_drive_id():
    """A business drive id: "b!" and 64 URL-safe Base64 characters (48
    bytes). It always holds both "-" and "_", so that every address built
    from it shows whether those survive."""
    while True:
        text = base64.urlsafe_b64encode(secrets.token_bytes(48)).decode("ascii")
        if "-" in text and "_" in text:
            return "b!" + text


def renamed(name, n):
    """'name 1.ext' style alternative the service picks on a conflict."""
    dot = name.rfind(".")
    if dot > 0:
        return "%s %d%s" % (name[:dot], n, name[dot:])
    return "%s %d" % (name, n)


# ---- Blobs --------------------------------------------------------------------

class Blob:
    __slots__ = ("path", "size", "sha1", "qxor", "refs")

    def __init__(self, path, size, sha1, qxor):
        self.path, self.size, self.sha1, self.qxor, self.refs = path, size, sha1, qxor, 0


class BlobWriter:
    """Streams content into a new blob file, hashing as it goes."""

    def __init__(self, folder, hashing=True):
        fd, self.path = tempfile.mkstemp(dir=folder, prefix="b")
        self.f = os.fdopen(fd, "wb", buffering=0)
        self.size = 0
        self.hashing = hashing
        self.sha1 = hashlib.sha1() if hashing else None
        self.qx = QuickXor() if hashing else None

    def _hash(self, data):
        if self.hashing:
            self.sha1.update(data)
            self.qx.update(data)

    def write(self, data):
        self.f.write(data)
        self.size += len(data)
        self._hash(data)

    def write_from(self, reader):
        """Copies a whole stream (readinto until 0) into the blob. File
        writes run on a second thread so that receiving, hashing and writing
        overlap; buffers go round a small pool, so memory stays bounded."""
        free = queue.Queue()
        for _ in range(4):
            free.put(bytearray(CHUNK))
        work = queue.Queue()
        failure = []

        def run():
            while True:
                job = work.get()
                if job is None:
                    return
                buf, n = job
                if not failure:
                    try:
                        self.f.write(memoryview(buf)[:n])
                    except OSError as e:
                        failure.append(e)
                free.put(buf)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        try:
            while not failure:
                buf = free.get()
                n = reader.readinto(buf)
                if n == 0:
                    free.put(buf)
                    break
                self._hash(memoryview(buf)[:n])
                self.size += n
                work.put((buf, n))
        finally:
            work.put(None)
            thread.join()
        if failure:
            raise failure[0]

    def mark(self):
        return (self.size, self.sha1.copy() if self.hashing else None,
                self.qx.copy() if self.hashing else None)

    def rollback(self, mark):
        self.size, self.sha1, self.qx = mark
        self.f.truncate(self.size)
        self.f.seek(self.size)

    def finish(self):
        self.f.close()
        if self.hashing:
            return Blob(self.path, self.size, self.sha1.hexdigest().upper(), self.qx.b64())
        return Blob(self.path, self.size, None, None)

    def abort(self):
        try:
            self.f.close()
        finally:
            try:
                os.unlink(self.path)
            except OSError:
                pass


# ---- Drive state --------------------------------------------------------------

class Version:
    __slots__ = ("id", "blob", "modified")

    def __init__(self, vid, blob, modified):
        self.id, self.blob, self.modified = vid, blob, modified


class Item:
    __slots__ = ("id", "name", "parent", "folder", "children", "versions", "created",
                 "modified", "fs_created", "fs_modified", "etag_v", "ctag_v", "seq",
                 "dl_key", "next_version")

    def __init__(self, iid, name, parent, folder, now):
        self.id = iid
        self.name = name
        self.parent = parent
        self.folder = folder
        self.children = {} if folder else None
        self.versions = []
        self.created = self.modified = self.fs_created = self.fs_modified = now
        self.etag_v = self.ctag_v = 1
        self.seq = 0
        self.dl_key = None
        self.next_version = 1

    @property
    def blob(self):
        return self.versions[-1].blob if self.versions else None


SETTING_TYPES = {
    "drive_type": str, "page_size_cap": int, "default_page_size": int, "omit_sha1": bool,
    "hashes": bool, "token_lifetime": int, "refresh_grace": int, "client_id": str,
    "client_secret": str, "redirect_uri": (str, type(None)), "quota_total": int,
    "fragment_multiple": int, "max_fragment": int, "simple_upload_max": int,
    "strict_preauth": bool, "user_principal_name": str, "display_name": (str, type(None)),
    "session_lifetime": int, "delta_ancestors": bool, "public_client_id": (str, type(None)),
    "reply_latency_ms": int, "connect_latency_ms": int,
}


class State:
    def __init__(self, settings, folder):
        self.base_settings = dict(settings)
        self.folder = folder
        self.lock = threading.RLock()
        self.log_lock = threading.Lock()
        self.reset({})

    # -- lifecycle

    def reset(self, overrides):
        with self.lock:
            old = getattr(self, "blobs_dir", None)
            self.settings = dict(self.base_settings)
            self.apply_settings(overrides)
            self.blobs_dir = tempfile.mkdtemp(dir=self.folder, prefix="blobs")
            if old:
                shutil.rmtree(old, ignore_errors=True)
            # One spelling each, wherever a drive id appears; personal item
            # ids carry the upper-case form of the drive id.
            self.personal_drive_id = secrets.token_hex(8)
            self.business_drive_id = business_drive_id()
            self.business_user_id = str(uuid.uuid4())
            self.id_counter = 100
            self.items = {}
            self.dl_keys = {}
            self.tombstones = {}
            self.seq = 0
            self.used = 0
            self.delta_epoch = 1
            self.snapshots = {}
            self.sessions = {}
            self.access_tokens = {}
            self.refresh_tokens = {}
            self.codes = {}
            self.token_serial = 0
            self.faults = []
            self.fault_serial = 0
            with self.log_lock:
                self.log = []
                self.log_seq = 0
                self.violations = []
            now = int(time.time())
            self.root = Item(self.new_id(), "root", None, True, now)
            self.items[self.root.id] = self.root
            self.bump(self.root)

    def apply_settings(self, values):
        for key, value in values.items():
            if key not in SETTING_TYPES:
                raise GraphError(400, "invalidRequest", "unknown setting %s" % key)
            want = SETTING_TYPES[key]
            if want is int and isinstance(value, bool) or not isinstance(value, want):
                raise GraphError(400, "invalidRequest", "bad value for setting %s" % key)
            if key == "drive_type" and value not in ("personal", "business", "documentLibrary"):
                raise GraphError(400, "invalidRequest", "bad drive type")
        self.settings.update(values)

    @property
    def business(self):
        return self.settings["drive_type"] != "personal"

    @property
    def drive_id(self):
        return self.business_drive_id if self.business else self.personal_drive_id

    @property
    def user_id(self):
        return self.business_user_id if self.business else self.personal_drive_id

    def is_drive_id(self, text):
        """Personal drive ids match in any case, business ones exactly."""
        if self.business:
            return text == self.business_drive_id
        return text.lower() == self.personal_drive_id

    def new_id(self):
        self.id_counter += 1
        if self.settings["drive_type"] == "personal":
            return "%s!%d" % (self.personal_drive_id.upper(), self.id_counter)
        return "01" + base64.b32encode(secrets.token_bytes(20)).decode("ascii")[:32]

    # -- change tracking

    def bump(self, item, content=False, ancestors=True):
        self.seq += 1
        item.seq = self.seq
        item.etag_v += 1
        if content:
            item.ctag_v += 1
        item.modified = int(time.time())
        if ancestors and self.settings["delta_ancestors"]:
            p = item.parent
            while p is not None:
                p.seq = self.seq
                p.etag_v += 1
                p.ctag_v += 1
                p = p.parent

    # -- lookups

    def get(self, ref):
        if ref == "root":
            return self.root
        item = self.items.get(ref)
        if item is None:
            raise GraphError(404, "itemNotFound", "The resource could not be found.")
        return item

    def walk(self, start, names):
        item = start
        for name in names:
            if not item.folder or name.casefold() not in item.children:
                raise GraphError(404, "itemNotFound", "The resource could not be found.")
            item = item.children[name.casefold()]
        return item

    def by_path(self, path):
        names = [n for n in path.split("/") if n]
        return self.walk(self.root, names)

    def path_of(self, item):
        parts = []
        while item is not None and item is not self.root:
            parts.append(item.name)
            item = item.parent
        return "/" + "/".join(reversed(parts))

    def depth(self, item):
        d = 0
        while item.parent is not None:
            d += 1
            item = item.parent
        return d

    def folder_size(self, item):
        if not item.folder:
            return item.blob.size if item.blob else 0
        return sum(self.folder_size(c) for c in item.children.values())

    # -- blobs

    def hold(self, blob):
        blob.refs += 1

    def release(self, blob):
        blob.refs -= 1
        if blob.refs <= 0:
            try:
                os.unlink(blob.path)
            except OSError:
                pass

    def writer(self):
        return BlobWriter(self.blobs_dir, self.settings["hashes"])

    def blob_from_bytes(self, data):
        w = self.writer()
        w.write(data)
        return w.finish()

    # -- changes

    def check_free(self, name, parent, exclude=None):
        other = parent.children.get(name.casefold())
        if other is not None and other is not exclude:
            return other
        return None

    def check_quota(self, extra):
        if extra > 0 and self.used + extra > self.settings["quota_total"]:
            raise GraphError(507, "quotaLimitReached", "Insufficient Space Available")

    def free_name(self, parent, name):
        n = 1
        candidate = name
        while candidate.casefold() in parent.children:
            candidate = renamed(name, n)
            n += 1
        return candidate

    def create(self, parent, name, folder, blob=None, fs_created=None, fs_modified=None):
        if not parent.folder:
            raise GraphError(400, "invalidRequest", "The parent is not a folder.")
        check_name(name)
        if self.check_free(name, parent):
            raise GraphError(409, "nameAlreadyExists", "The specified item name already exists.")
        now = int(time.time())
        item = Item(self.new_id(), name, parent, folder, now)
        if fs_created is not None:
            item.fs_created = fs_created
        if fs_modified is not None:
            item.fs_modified = fs_modified
        if not folder:
            self.check_quota(blob.size)
            item.dl_key = secrets.token_urlsafe(24)
            self.dl_keys[item.dl_key] = item
            self.add_version(item, blob, item.fs_modified)
            self.used += blob.size
        parent.children[name.casefold()] = item
        self.items[item.id] = item
        self.bump(item, content=True)
        return item

    def add_version(self, item, blob, modified):
        self.hold(blob)
        vid = "%d.0" % item.next_version
        item.next_version += 1
        if self.business or not item.versions:
            item.versions.append(Version(vid, blob, modified))
        else:
            old = item.versions.pop()
            self.release(old.blob)
            item.versions.append(Version(vid, blob, modified))

    def replace_content(self, item, blob, fs_created=None, fs_modified=None):
        if item.folder:
            raise GraphError(409, "nameAlreadyExists", "A folder with this name already exists.")
        self.check_quota(blob.size - item.blob.size)
        self.used += blob.size - item.blob.size
        item.fs_modified = fs_modified if fs_modified is not None else int(time.time())
        if fs_created is not None:
            item.fs_created = fs_created
        self.add_version(item, blob, item.fs_modified)
        self.bump(item, content=True)

    def set_times(self, item, created, modified):
        changed = False
        if created is not None and created != item.fs_created:
            item.fs_created = created
            changed = True
        if modified is not None and modified != item.fs_modified:
            item.fs_modified = modified
            changed = True
        if changed and not item.folder and self.business:
            # Business drives keep a version for each metadata update of a file.
            self.add_version(item, item.blob, item.fs_modified)
        return changed

    def move(self, item, parent, name):
        if item is self.root:
            raise GraphError(403, "accessDenied", "The root cannot be moved or renamed.")
        check_name(name)
        if not parent.folder:
            raise GraphError(400, "invalidRequest", "The target is not a folder.")
        p = parent
        while p is not None:
            if p is item:
                raise GraphError(400, "invalidRequest", "An item cannot be moved into itself.")
            p = p.parent
        if self.check_free(name, parent, exclude=item):
            raise GraphError(409, "nameAlreadyExists", "The specified item name already exists.")
        if item.parent is not parent:
            old_parent = item.parent
            del old_parent.children[item.name.casefold()]
            self.bump(old_parent, content=True)
        else:
            del parent.children[item.name.casefold()]
        item.name = name
        item.parent = parent
        parent.children[name.casefold()] = item

    def delete(self, item):
        if item is self.root:
            raise GraphError(403, "accessDenied", "The root cannot be deleted.")
        parent = item.parent
        del parent.children[item.name.casefold()]
        gone = []
        self._drop(item, gone)
        self.seq += 1
        depth = self.depth(parent) + 1
        for dead, d in gone:
            self.tombstones[dead.id] = (self.seq, depth + d, self.tombstone_json(dead, depth + d))
        self.bump(parent, content=True)
        return [dead.id for dead, _ in gone]

    def _drop(self, item, gone, d=0):
        if item.folder:
            for child in list(item.children.values()):
                self._drop(child, gone, d + 1)
        else:
            self.used -= item.blob.size
            for v in item.versions:
                self.release(v.blob)
            item.versions = []
            self.dl_keys.pop(item.dl_key, None)
        del self.items[item.id]
        gone.append((item, d))

    # -- JSON

    def parent_ref(self, parent, with_path):
        ref = {"driveId": self.drive_id, "driveType": self.settings["drive_type"], "id": parent.id}
        if with_path:
            path = self.path_of(parent)
            ref["path"] = "/drive/root:" + ("" if path == "/" else path)
        return ref

    def item_json(self, item, origin, delta=False):
        d = {"id": item.id, "name": item.name,
             "eTag": '"{%s},%d"' % (item.id, item.etag_v),
             "cTag": '"c:{%s},%d"' % (item.id, item.ctag_v),
             "createdDateTime": iso(item.created),
             "lastModifiedDateTime": iso(item.modified),
             "size": self.folder_size(item),
             "webUrl": origin + "/_web/" + urllib.parse.quote(item.id),
             "createdBy": {"user": {"displayName": self.settings["display_name"] or "user"}},
             "fileSystemInfo": {"createdDateTime": iso(item.fs_created),
                                "lastModifiedDateTime": iso(item.fs_modified)}}
        if item is self.root:
            d["root"] = {}
            d["parentReference"] = {"driveId": self.drive_id,
                                    "driveType": self.settings["drive_type"]}
        else:
            # Delta leaves the path out on business drives only.
            d["parentReference"] = self.parent_ref(item.parent, not (delta and self.business))
        if item.folder:
            d["folder"] = {"childCount": len(item.children)}
        else:
            blob = item.blob
            f = {"mimeType": mimetypes.guess_type(item.name)[0] or "application/octet-stream"}
            if blob.qxor is not None:
                hashes = {"quickXorHash": blob.qxor}
                if not self.business and not self.settings["omit_sha1"]:
                    hashes["sha1Hash"] = blob.sha1
                f["hashes"] = hashes
            d["file"] = f
            d["@microsoft.graph.downloadUrl"] = origin + "/_download/" + item.dl_key
        return d

    def tombstone_json(self, item, depth):
        d = {"id": item.id, "name": item.name, "deleted": {"state": "deleted"},
             "parentReference": {"driveId": self.drive_id,
                                 "driveType": self.settings["drive_type"],
                                 "id": item.parent.id}}
        d["folder" if item.folder else "file"] = {}
        return d

    def record(self, item, with_content, max_content=1 << 20):
        """The control interface's view of an item."""
        r = {"id": item.id, "name": item.name, "path": self.path_of(item),
             "parent_id": item.parent.id if item.parent else None, "folder": item.folder,
             "size": self.folder_size(item), "created": item.fs_created,
             "modified": item.fs_modified,
             "eTag": '"{%s},%d"' % (item.id, item.etag_v),
             "cTag": '"c:{%s},%d"' % (item.id, item.ctag_v)}
        if not item.folder:
            blob = item.blob
            r["sha1Hash"] = blob.sha1
            r["quickXorHash"] = blob.qxor
            r["versions"] = [{"id": v.id, "size": v.blob.size, "lastModifiedDateTime": iso(v.modified),
                              "sha1Hash": v.blob.sha1} for v in reversed(item.versions)]
            if with_content and blob.size <= max_content:
                with open(blob.path, "rb") as f:
                    r["content_b64"] = base64.b64encode(f.read()).decode("ascii")
        return r

    # -- tokens

    def clients(self):
        """Registered client ids and their secrets; None marks a public client
        (a desktop or native application, registered without a secret)."""
        clients = {}
        if self.settings["public_client_id"]:
            clients[self.settings["public_client_id"]] = None
        clients[self.settings["client_id"]] = self.settings["client_secret"] or None
        return clients

    def issue_tokens(self, access=None, refresh=None, expires_in=None):
        lifetime = self.settings["token_lifetime"] if expires_in is None else expires_in
        self.token_serial += 1
        access = access or "fake-at." + secrets.token_urlsafe(24)
        refresh = refresh or "fake-rt." + secrets.token_urlsafe(32)
        self.access_tokens[access] = {"serial": self.token_serial,
                                      "expires_at": time.time() + lifetime}
        self.refresh_tokens[refresh] = {"serial": self.token_serial, "valid_until": None}
        return {"token_type": "Bearer",
                "scope": "Files.ReadWrite Files.Read Sites.Read.All User.Read",
                "expires_in": lifetime, "ext_expires_in": lifetime,
                "access_token": access, "refresh_token": refresh}

    def check_bearer(self, header):
        """(state, serial) of a bearer header: none, valid, expired or unknown."""
        if not header:
            return "none", None
        parts = header.split(" ", 1)
        if len(parts) != 2 or parts[0].lower() != "bearer":
            return "unknown", None
        info = self.access_tokens.get(parts[1].strip())
        if info is None:
            return "unknown", None
        if info["expires_at"] <= time.time():
            return "expired", info["serial"]
        return "valid", info["serial"]

    # -- faults

    def take_fault(self, method, path, route):
        with self.lock:
            for fault in self.faults:
                if fault["count"] == 0:
                    continue
                if fault["method"] not in ("*", method):
                    continue
                if fault.get("route") and fault["route"] != route:
                    continue
                if fault["_re"] and not fault["_re"].search(path):
                    continue
                if fault["skip"] > 0:
                    fault["skip"] -= 1
                    continue
                if fault["count"] > 0:
                    fault["count"] -= 1
                fault["hits"] += 1
                return fault
        return None


# ---- HTTP --------------------------------------------------------------------

class BodyReader:
    """Request body with Content-Length or chunked encoding; sends the
    deferred "100 Continue" on the first read."""

    def __init__(self, handler, cut_after=None):
        self.h = handler
        te = handler.headers.get("Transfer-Encoding", "").lower()
        self.chunked = "chunked" in te
        self.remaining = 0
        if not self.chunked:
            try:
                self.remaining = int(handler.headers.get("Content-Length", "0") or "0")
            except ValueError:
                raise GraphError(400, "invalidRequest", "Bad Content-Length.")
            if self.remaining < 0:
                raise GraphError(400, "invalidRequest", "Bad Content-Length.")
        self.length = None if self.chunked else self.remaining
        self.chunk_left = 0
        self.done = not self.chunked and self.remaining == 0
        self.started = False
        self.count = 0
        self.cut_after = cut_after

    def _start(self):
        if not self.started:
            self.started = True
            if self.h.expect_pending:
                self.h.expect_pending = False
                self.h.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")

    def _fill(self, mv):
        n = self.h.rfile.readinto(mv)
        if not n:
            raise ConnectionError("client closed the connection mid-body")
        return n

    def readinto(self, buf):
        """Reads up to len(buf) bytes; 0 at the end of the body."""
        if self.done:
            return 0
        self._start()
        mv = memoryview(buf)
        if self.cut_after is not None:
            left = self.cut_after - self.count
            if left <= 0:
                raise CutConnection()
            mv = mv[:left]
        if not self.chunked:
            n = self._fill(mv[:min(len(mv), self.remaining)])
            self.remaining -= n
            self.done = self.remaining == 0
        else:
            if self.chunk_left == 0:
                line = self.h.rfile.readline(1024)
                if not line:
                    raise ConnectionError("client closed the connection mid-body")
                try:
                    size = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise GraphError(400, "invalidRequest", "Bad chunk size.")
                if size == 0:
                    while True:
                        trailer = self.h.rfile.readline(8192)
                        if trailer in (b"\r\n", b"\n", b""):
                            break
                    self.done = True
                    return 0
                self.chunk_left = size
            n = self._fill(mv[:min(len(mv), self.chunk_left)])
            self.chunk_left -= n
            if self.chunk_left == 0:
                self.h.rfile.readline(16)
        self.count += n
        return n

    def read_all(self, limit=MAX_JSON_BODY):
        if self.length is not None and self.length > limit:
            raise GraphError(413, "requestTooLarge", "The request body is too large.")
        out = bytearray()
        buf = bytearray(min(CHUNK, self.length if self.length is not None else CHUNK) or 1)
        while True:
            n = self.readinto(buf)
            if n == 0:
                return bytes(out)
            out += buf[:n]
            if len(out) > limit:
                raise GraphError(413, "requestTooLarge", "The request body is too large.")

    def copy_to(self, writer):
        writer.write_from(self)

    def can_drain(self):
        if self.done:
            return True
        if not self.started and self.h.expect_pending:
            return False
        return not (self.length is not None and self.remaining > DRAIN_LIMIT)

    def drain(self):
        """Consumes the rest of a body that was not read; False when the
        connection should be closed instead."""
        if not self.can_drain():
            return False
        buf = bytearray(CHUNK)
        while self.readinto(buf):
            pass
        return True


REDACT_HEADERS = {"authorization", "cookie"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeGraph/1.0"
    sys_version = ""
    timeout = 600

    # -- plumbing

    def setup(self):
        super().setup()
        # Headers and body go out as separate writes; without this, small
        # replies on a kept-alive connection wait for the peer's delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def parse_request(self):
        self.expect_pending = False
        return super().parse_request()

    def handle_expect_100(self):
        # "100 Continue" goes out only when the body is actually read.
        self.expect_pending = True
        return True

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("fake_graph: %s\n" % (fmt % args))

    @property
    def state(self):
        return self.server.state

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_GET

    def send_response(self, code, message=None):
        super().send_response(code, message)
        entry = getattr(self, "entry", None)
        if entry is not None and entry.get("status") is None:
            entry["status"] = code
            self.append_log(entry)

    def append_log(self, entry):
        st = self.state
        with st.log_lock:
            st.log_seq += 1
            entry["seq"] = st.log_seq
            st.log.append(entry)
            if len(st.log) > 200000:
                del st.log[:100000]

    def dispatch(self):
        self.entry = None
        self.fault = None
        self.reply_sent = False
        split = urllib.parse.urlsplit(self.path)
        path, query = split.path, split.query
        self.query = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        self.body = None
        try:
            self.body = BodyReader(self)
        except GraphError as e:
            self.close_connection = True
            self.send_json(e.status, e.body())
            return
        control = path == "/_control" or path.startswith("/_control/")
        if not control:
            self.simulate_latency()
        try:
            if control:
                self.server.control.handle(self, path)
            else:
                self.handle_service(path, query)
        except CutConnection:
            self.cut(self.fault.get("close_mode", "reset") if self.fault else "reset")
        except GraphError as e:
            if not self.reply_sent:
                self.send_json(e.status, e.body(), e.headers)
        except (ConnectionError, BrokenPipeError, socket.timeout):
            self.close_connection = True
        except Exception:
            traceback.print_exc()
            if not self.reply_sent:
                self.send_json(500, GraphError(500, "generalException", "fake failure").body())
        finally:
            if self.entry is not None and self.entry.get("status") is None:
                self.entry["status"] = 0
                self.append_log(self.entry)
            try:
                if not self.close_connection and not self.body.drain():
                    self.close_connection = True
            except Exception:
                self.close_connection = True

    def simulate_latency(self):
        """The internet's price: every reply waits reply_latency_ms, the first
        on a connection connect_latency_ms more (TCP and TLS handshakes)."""
        st = self.state.settings
        delay = st.get("reply_latency_ms", 0)
        if not getattr(self, "seen_request", False):
            self.seen_request = True
            delay += st.get("connect_latency_ms", 0)
        if delay > 0:
            time.sleep(delay / 1000.0)

    def route_of(self, path):
        if path.startswith("/_download/"):
            return "download"
        if path.startswith("/_upload/"):
            return "upload"
        if re.match(r"^/[^/]+/oauth2/v2\.0/token$", path):
            return "token"
        if re.match(r"^/[^/]+/oauth2/v2\.0/authorize$", path):
            return "authorize"
        return "graph"

    def handle_service(self, path, query):
        route = self.route_of(path)
        headers = {}
        for k, v in self.headers.items():
            if k.lower() in REDACT_HEADERS:
                v = "Bearer <redacted>" if v.lower().startswith("bearer ") else "<redacted>"
            headers[k] = v
        with self.state.lock:
            auth, serial = self.state.check_bearer(self.headers.get("Authorization"))
        self.entry = {"time": time.time(), "method": self.command, "path": path, "query": query,
                      "route": route, "headers": headers, "auth": auth, "token_serial": serial,
                      "status": None}
        fault = self.state.take_fault(self.command, path, route)
        self.fault = fault
        if fault:
            self.entry["fault"] = fault["id"]
            if fault.get("cut_request_after_bytes") is not None:
                self.body.cut_after = fault["cut_request_after_bytes"]
            if fault.get("delay_ms"):
                time.sleep(fault["delay_ms"] / 1000.0)
            if fault.get("drop"):
                raise CutConnection()
            if fault.get("status"):
                self.send_fault_status(fault)
                return
        if route == "token":
            self.handle_token()
        elif route == "authorize":
            self.handle_authorize()
        elif route == "download":
            self.handle_download(path[len("/_download/"):])
        elif route == "upload":
            self.handle_upload_url(path[len("/_upload/"):])
        else:
            self.handle_graph(path, auth)

    def send_fault_status(self, fault):
        status = fault["status"]
        headers = {}
        if fault.get("retry_after") is not None:
            headers["Retry-After"] = str(fault["retry_after"])
        if "body" in fault:
            body = fault["body"]
        else:
            code = fault.get("code") or DEFAULT_CODES.get(status, "generalException")
            body = GraphError(status, code, fault.get("message") or "Injected failure.").body()
        if body is None:
            self.send_bytes(status, b"", "application/json", headers)
        elif isinstance(body, str):
            self.send_bytes(status, body.encode("utf-8"), "text/plain", headers)
        else:
            self.send_json(status, body, headers)

    # -- replies

    def send_bytes(self, status, data, ctype="application/json", headers=None):
        cut = self.fault.get("close_after_bytes") if self.fault else None
        self.send_response(status)
        self.reply_sent = True
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if self.body is None or not self.body.can_drain():
            self.close_connection = True
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if cut is not None and cut < len(data):
            self.wfile.write(data[:cut])
            raise CutConnection()
        self.wfile.write(data)

    def send_json(self, status, obj, headers=None):
        self.send_bytes(status, json.dumps(obj).encode("utf-8"),
                        "application/json; charset=utf-8", headers)

    def send_empty(self, status, headers=None):
        self.send_bytes(status, b"", None, headers)

    def cut(self, mode):
        self.close_connection = True
        sock = self.connection
        try:
            if mode == "fin":
                sock.shutdown(socket.SHUT_RDWR)
            else:
                wait_sent(sock)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                os.close(sock.detach())
        except OSError:
            pass

    def read_json(self):
        raw = self.body.read_all()
        if not raw.strip():
            return {}
        try:
            obj = json.loads(raw.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            raise GraphError(400, "invalidRequest", "The request body is not valid JSON.")
        if not isinstance(obj, dict):
            raise GraphError(400, "invalidRequest", "The request body must be a JSON object.")
        return obj

    @property
    def origin(self):
        return self.server.origin

    # -- identity

    def handle_token(self):
        st = self.state
        if self.command != "POST":
            raise GraphError(405, "invalidRequest", "Use POST.")
        raw = self.body.read_all(1 << 20)
        form = {}
        for k, v in urllib.parse.parse_qsl(raw.decode("utf-8", "replace"), keep_blank_values=True):
            form[k] = v
        logged = dict(form)
        if "client_secret" in logged:
            logged["client_secret"] = "<redacted>"
        logged["client_secret_ok"] = False
        self.entry["form"] = logged
        headers = {"Cache-Control": "no-store"}
        basic = self.headers.get("Authorization") is not None
        try:
            with st.lock:
                client_id, secret, how = self.client_credentials(form)
                logged["client_auth"] = how
                logged["client_secret_ok"] = secret == st.settings["client_secret"]
                reply = self.grant(form, client_id, secret)
        except OAuthError as e:
            if basic and e.status == 401:
                headers["WWW-Authenticate"] = 'Basic realm="token"'
            self.send_json(e.status, e.body(), headers)
            return
        self.send_json(200, reply, headers)

    def handle_authorize(self):
        """The sign-in page: no form, the test user is signed in at once."""
        st = self.state
        q = self.query
        redirect = q.get("redirect_uri", "")
        problem = None
        if self.command != "GET":
            problem = "The request must be a GET."
        elif q.get("response_type") != "code":
            problem = "The response type must be 'code'."
        elif q.get("client_id") not in (st.settings["client_id"], st.settings["public_client_id"]) \
                or not q.get("client_id"):
            problem = "Application with identifier '%s' was not found." % q.get("client_id", "")
        elif not redirect.startswith(("http://", "https://")):
            problem = "The reply URL is missing or not absolute."
        elif st.settings["redirect_uri"] is not None and redirect != st.settings["redirect_uri"]:
            problem = "The reply URL specified in the request does not match."
        if problem:
            page = "<html><body><p>%s</p></body></html>" % html_escape(problem)
            self.send_bytes(400, page.encode("utf-8"), "text/html; charset=utf-8")
            return
        code = "fake-code." + secrets.token_urlsafe(16)
        with st.lock:
            st.codes[code] = {"redirect_uri": redirect}
        params = [("code", code)]
        if "state" in q:
            params.append(("state", q["state"]))
        location = redirect + ("&" if "?" in redirect else "?") + urllib.parse.urlencode(params)
        self.send_bytes(302, b"", None, {"Location": location, "Cache-Control": "no-store"})

    def client_credentials(self, form):
        """(client id, secret or None, how they came: "basic", "form" or
        "none"), from an HTTP Basic Authorization header (RFC 6749 section
        2.3.1: id and secret form-encoded, then Base64) or the form."""
        header = self.headers.get("Authorization")
        if header is None:
            secret = form.get("client_secret") or None
            return form.get("client_id"), secret, "form" if secret is not None else "none"
        scheme, _, value = header.strip().partition(" ")
        try:
            if scheme.lower() != "basic":
                raise ValueError("not Basic")
            pair = base64.b64decode(value.strip(), validate=True).decode("utf-8")
            if ":" not in pair:
                raise ValueError("no colon")
        except (ValueError, UnicodeDecodeError):
            raise OAuthError(401, "invalid_client", "The client credentials in the Authorization "
                             "header are malformed.", (70002,))
        client_id, _, secret = pair.partition(":")
        client_id = urllib.parse.unquote_plus(client_id)
        secret = urllib.parse.unquote_plus(secret) or None
        if "client_secret" in form:
            raise OAuthError(400, "invalid_request", "The client used more than one "
                             "authentication method.", (90023,))
        if form.get("client_id") not in (None, client_id):
            raise OAuthError(400, "invalid_request", "The client_id in the body does not match "
                             "the Authorization header.", (90023,))
        return client_id, secret, "basic"

    def grant(self, form, client_id, secret):
        st = self.state
        grant = form.get("grant_type")
        if not grant:
            raise OAuthError(400, "invalid_request",
                             "The request body must contain the following parameter: 'grant_type'.",
                             (900144,))
        if grant not in ("authorization_code", "refresh_token"):
            raise OAuthError(400, "unsupported_grant_type", "The grant type is not supported.",
                             (70003,))
        clients = st.clients()
        if client_id not in clients:
            raise OAuthError(400, "unauthorized_client",
                             "Application with identifier '%s' was not found in the directory."
                             % (client_id or ""), (700016,))
        want = clients[client_id]
        if want is None and secret is not None:
            raise OAuthError(401, "invalid_client", "Client is public so neither "
                             "'client_assertion' nor 'client_secret' should be presented.",
                             (700025,))
        if want is not None and secret is None:
            raise OAuthError(401, "invalid_client", "The request body must contain the following "
                             "parameter: 'client_assertion' or 'client_secret'.", (7000218,))
        if want is not None and not secrets.compare_digest(secret.encode("utf-8"),
                                                           want.encode("utf-8")):
            raise OAuthError(401, "invalid_client",
                             "Invalid client secret provided.", (7000215,))
        if grant == "authorization_code":
            code = form.get("code")
            info = st.codes.pop(code, None) if code else None
            if info is None:
                raise OAuthError(400, "invalid_grant",
                                 "The provided authorization code or refresh token has expired "
                                 "due to inactivity.", (70000,))
            want = info.get("redirect_uri") or st.settings["redirect_uri"]
            if want is not None and form.get("redirect_uri") != want:
                raise OAuthError(400, "invalid_grant",
                                 "The reply URL specified in the request does not match.",
                                 (50011,))
            return st.issue_tokens()
        token = form.get("refresh_token")
        info = st.refresh_tokens.get(token) if token else None
        now = time.time()
        if info is None or info.get("revoked") or \
                (info["valid_until"] is not None and info["valid_until"] <= now):
            raise OAuthError(400, "invalid_grant",
                             "The refresh token has expired or is invalid.", (700082,))
        grace = st.settings["refresh_grace"]
        if grace >= 0:
            until = now + grace
            if info["valid_until"] is None or info["valid_until"] > until:
                info["valid_until"] = until
        return st.issue_tokens()

    # -- Graph

    def handle_graph(self, path, auth):
        if not path.startswith("/v1.0/"):
            raise GraphError(400, "BadRequest", "Invalid version.")
        if auth != "valid":
            msg = {"none": "Access token is empty.",
                   "expired": "Lifetime validation failed, the token is expired.",
                   "unknown": "IDX14100: JWT is not well formed."}[auth]
            raise GraphError(401, "InvalidAuthenticationToken", msg,
                             {"WWW-Authenticate": 'Bearer realm="", error="invalid_token"'})
        rest = path[len("/v1.0"):]
        st = self.state
        if rest in ("/me", "/me/"):
            self.need("GET")
            with st.lock:
                upn = st.settings["user_principal_name"]
                me = {"@odata.context": self.origin + "/v1.0/$metadata#users/$entity",
                      "id": st.user_id, "userPrincipalName": upn, "mail": upn}
                if st.settings["display_name"] is not None:
                    me["displayName"] = st.settings["display_name"]
            self.send_json(200, me)
            return
        m = re.match(r"^/(?:me/drive|drive|drives/([^/]+))(/.*)?$", rest)
        if not m:
            raise GraphError(400, "invalidRequest", "Unsupported address.")
        if m.group(1) is not None:
            with st.lock:
                if not st.is_drive_id(urllib.parse.unquote(m.group(1))):
                    raise GraphError(404, "itemNotFound", "The drive could not be found.")
        sub = m.group(2) or ""
        if sub in ("", "/"):
            self.need("GET")
            self.send_json(200, self.drive_json())
            return
        m = re.match(r"^/(?:root|items/(?P<id>[^/:]+))(?P<rest>.*)$", sub)
        if not m:
            raise GraphError(400, "invalidRequest", "Unsupported address.")
        ref = urllib.parse.unquote(m.group("id")) if m.group("id") else "root"
        # The id is decoded on its own; after it, escapes are decoded before
        # the path is split, so "%2F" separates names like "/".
        rest = urllib.parse.unquote(m.group("rest"))
        m = re.match(r"^(?::(?P<rel>/[^:]*)?:?)?(?P<tail>/.*)?$", rest)
        if not m:
            raise GraphError(400, "invalidRequest", "Unsupported address.")
        rel = [n for n in (m.group("rel") or "").split("/") if n]
        tail = (m.group("tail") or "").rstrip("/")
        self.graph_item(ref, rel, tail)

    def need(self, *methods):
        if self.command not in methods and not (self.command == "HEAD" and "GET" in methods):
            raise GraphError(405, "invalidRequest", "Method not allowed.")

    def drive_json(self):
        st = self.state
        with st.lock:
            total = st.settings["quota_total"]
            upn = st.settings["user_principal_name"]
            return {"@odata.context": self.origin + "/v1.0/$metadata#drives/$entity",
                    "id": st.drive_id, "driveType": st.settings["drive_type"],
                    "owner": {"user": {"displayName": st.settings["display_name"] or upn,
                                       "id": st.user_id}},
                    "quota": {"deleted": 0, "remaining": max(0, total - st.used),
                              "state": "normal", "total": total, "used": st.used}}

    def graph_item(self, ref, rel, tail):
        st = self.state
        method = self.command
        if tail == "/content" and method == "PUT":
            self.simple_upload(ref, rel)
            return
        if tail == "/createUploadSession":
            self.need("POST")
            self.create_session(ref, rel)
            return
        with st.lock:
            item = st.walk(st.get(ref), rel)
            if tail == "":
                if method in ("GET", "HEAD"):
                    self.send_json(200, st.item_json(item, self.origin))
                elif method == "PATCH":
                    self.patch_item(item)
                elif method == "DELETE":
                    self.check_if_match(item)
                    st.delete(item)
                    self.send_empty(204)
                else:
                    raise GraphError(405, "invalidRequest", "Method not allowed.")
            elif tail == "/children":
                if method == "POST":
                    self.create_folder(item)
                else:
                    self.need("GET")
                    self.list_children(item)
            elif tail == "/delta":
                self.need("GET")
                if item is not st.root:
                    raise GraphError(400, "invalidRequest", "Delta is only supported on the root.")
                self.delta()
            elif tail == "/content":
                self.need("GET")
                if item.folder:
                    raise GraphError(400, "invalidRequest", "A folder has no content.")
                self.send_empty(302, {"Location": self.origin + "/_download/" + item.dl_key})
            elif tail == "/versions":
                self.need("GET")
                self.list_versions(item)
            elif tail.startswith("/versions/"):
                self.version_op(item, tail[len("/versions/"):])
            else:
                raise GraphError(400, "invalidRequest", "Unsupported address.")

    def check_if_match(self, item):
        want = self.headers.get("If-Match")
        if want and want != "*":
            etag = '"{%s},%d"' % (item.id, item.etag_v)
            ctag = '"c:{%s},%d"' % (item.id, item.ctag_v)
            if want not in (etag, ctag):
                raise GraphError(412, "preconditionFailed", "ETag does not match current item's value")

    def page_size(self):
        st = self.state
        top = self.query.get("$top", self.query.get("top"))
        size = st.settings["default_page_size"]
        if top:
            try:
                size = int(top)
            except ValueError:
                raise GraphError(400, "invalidRequest", "Invalid page size.")
            if size <= 0:
                raise GraphError(400, "invalidRequest", "Invalid page size.")
        return max(1, min(size, st.settings["page_size_cap"]))

    def list_children(self, folder):
        st = self.state
        if not folder.folder:
            raise GraphError(400, "invalidRequest", "The item is not a folder.")
        size = self.page_size()
        kids = sorted(folder.children.values(), key=lambda c: (c.name.casefold(), c.id))
        after = self.query.get("$skiptoken")
        if after:
            try:
                key = json.loads(base64.urlsafe_b64decode(after.encode("ascii")).decode("utf-8"))
                key = (key[0], key[1])
            except Exception:
                raise GraphError(400, "invalidRequest", "Invalid skip token.")
            kids = [c for c in kids if (c.name.casefold(), c.id) > key]
        page = kids[:size]
        reply = {"@odata.context": self.origin + "/v1.0/$metadata#users('me')/drive/items('%s')/children"
                 % folder.id,
                 "value": [st.item_json(c, self.origin) for c in page]}
        if len(kids) > size:
            last = page[-1]
            token = base64.urlsafe_b64encode(json.dumps([last.name.casefold(), last.id]).encode(
                "utf-8")).decode("ascii")
            reply["@odata.nextLink"] = "%s/v1.0/me/drive/items/%s/children?$top=%d&$skiptoken=%s" % (
                self.origin, urllib.parse.quote(folder.id, safe="!"), size, token)
        self.send_json(200, reply)

    # -- delta

    def resync(self):
        return GraphError(410, "resyncRequired", "Resync required. Replace any local items with "
                          "the server's version (including deletes) if you're sure that the "
                          "service was up to date with your local changes when you last synced.",
                          {"Location": self.origin + "/v1.0/me/drive/root/delta"},
                          "resyncChangesApplyDifferences")

    def delta(self):
        st = self.state
        token = self.query.get("token")
        size = self.page_size()
        if token and token.startswith("p."):
            m = re.match(r"^p\.([A-Za-z0-9_-]+)\.(\d+)$", token)
            snap = st.snapshots.get(m.group(1)) if m else None
            if snap is None or snap["epoch"] != st.delta_epoch:
                raise self.resync()
            self.delta_page(snap, int(m.group(2)))
            return
        if token == "latest":
            entries = []
        elif token:
            m = re.match(r"^d\.(\d+)\.(\d+)$", token)
            if not m or int(m.group(1)) != st.delta_epoch or int(m.group(2)) > st.seq:
                raise self.resync()
            since = int(m.group(2))
            dead = sorted(((d, s, j) for s, d, j in st.tombstones.values() if s > since),
                          key=lambda t: (-t[0], t[1]))
            live = sorted((i for i in st.items.values() if i.seq > since),
                          key=lambda i: (st.depth(i), i.seq))
            entries = [j for _, _, j in dead] + [st.item_json(i, self.origin, delta=True)
                                                 for i in live]
        else:
            entries = []
            stack = [st.root]
            while stack:
                item = stack.pop()
                entries.append(st.item_json(item, self.origin, delta=True))
                if item.folder:
                    kids = sorted(item.children.values(), key=lambda c: c.name.casefold(),
                                  reverse=True)
                    stack.extend(kids)
        snap_id = secrets.token_urlsafe(9)
        snap = {"entries": entries, "end": st.seq, "epoch": st.delta_epoch, "size": size}
        st.snapshots[snap_id] = snap
        snap["id"] = snap_id
        while len(st.snapshots) > 64:
            st.snapshots.pop(next(iter(st.snapshots)))
        self.delta_page(snap, 0)

    def delta_page(self, snap, offset):
        size = snap["size"]
        page = snap["entries"][offset:offset + size]
        reply = {"@odata.context": self.origin + "/v1.0/$metadata#Collection(driveItem)",
                 "value": page}
        link = self.origin + "/v1.0/me/drive/root/delta?token="
        if offset + size < len(snap["entries"]):
            reply["@odata.nextLink"] = link + "p.%s.%d" % (snap["id"], offset + size)
        else:
            reply["@odata.deltaLink"] = link + "d.%d.%d" % (snap["epoch"], snap["end"])
        self.send_json(200, reply)

    # -- changes

    def patch_item(self, item):
        st = self.state
        self.check_if_match(item)
        body = self.read_json()
        name = body.get("name", item.name)
        parent = item.parent
        pref = body.get("parentReference")
        if pref is not None:
            if not isinstance(pref, dict):
                raise GraphError(400, "invalidRequest", "Bad parentReference.")
            if pref.get("id"):
                parent = st.get(pref["id"])
            elif pref.get("path"):
                p = pref["path"]
                p = p.split(":", 1)[1] if ":" in p else p
                parent = st.by_path(p)
        fsi = body.get("fileSystemInfo")
        created = modified = None
        if fsi is not None:
            if not isinstance(fsi, dict):
                raise GraphError(400, "invalidRequest", "Bad fileSystemInfo.")
            if "createdDateTime" in fsi:
                created = parse_time(fsi["createdDateTime"])
                if created is None:
                    raise GraphError(400, "invalidRequest", "Bad createdDateTime.")
            if "lastModifiedDateTime" in fsi:
                modified = parse_time(fsi["lastModifiedDateTime"])
                if modified is None:
                    raise GraphError(400, "invalidRequest", "Bad lastModifiedDateTime.")
        if not isinstance(name, str):
            raise GraphError(400, "invalidRequest", "Bad name.")
        if (name != item.name or parent is not item.parent) and item is st.root:
            raise GraphError(403, "accessDenied", "The root cannot be moved or renamed.")
        moved = name != item.name or parent is not item.parent
        if moved:
            behaviour = body.get("@microsoft.graph.conflictBehavior", "fail")
            if behaviour == "rename" and st.check_free(name, parent, exclude=item):
                name = st.free_name(parent, name)
            elif behaviour == "replace":
                other = st.check_free(name, parent, exclude=item)
                if other is not None:
                    st.delete(other)
            st.move(item, parent, name)
        changed = st.set_times(item, created, modified)
        if moved or changed:
            st.bump(item)
        self.send_json(200, st.item_json(item, self.origin))

    def create_folder(self, parent):
        st = self.state
        body = self.read_json()
        name = body.get("name")
        if "folder" not in body:
            raise GraphError(400, "invalidRequest", "Only folders can be created here.")
        if not isinstance(name, str):
            raise GraphError(400, "invalidRequest", "The name is missing.")
        if not parent.folder:
            raise GraphError(400, "invalidRequest", "The parent is not a folder.")
        check_name(name)
        behaviour = body.get("@microsoft.graph.conflictBehavior", "fail")
        other = st.check_free(name, parent)
        if other is not None:
            if behaviour == "rename":
                name = st.free_name(parent, name)
            elif behaviour == "replace":
                st.delete(other)
            else:
                raise GraphError(409, "nameAlreadyExists", "The specified item name already exists.")
        item = st.create(parent, name, True)
        self.send_json(201, st.item_json(item, self.origin))

    def list_versions(self, item):
        st = self.state
        if item.folder:
            raise GraphError(400, "invalidRequest", "Folders have no versions.")
        value = [{"id": v.id, "lastModifiedDateTime": iso(v.modified), "size": v.blob.size,
                  "lastModifiedBy": {"user": {"displayName": st.settings["display_name"] or "user"}}}
                 for v in reversed(item.versions)]
        self.send_json(200, {"@odata.context": self.origin + "/v1.0/$metadata#Collection(driveItemVersion)",
                             "value": value})

    def version_op(self, item, vid):
        st = self.state
        if item.folder:
            raise GraphError(400, "invalidRequest", "Folders have no versions.")
        found = [v for v in item.versions if v.id == vid]
        if not found:
            raise GraphError(404, "itemNotFound", "The version could not be found.")
        v = found[0]
        if self.command == "GET":
            self.send_json(200, {"id": v.id, "lastModifiedDateTime": iso(v.modified),
                                 "size": v.blob.size})
        elif self.command == "DELETE":
            if v is item.versions[-1]:
                raise GraphError(403, "accessDenied", "The current version cannot be deleted.")
            item.versions.remove(v)
            st.release(v.blob)
            self.send_empty(204)
        else:
            raise GraphError(405, "invalidRequest", "Method not allowed.")

    # -- uploads

    def checked_upload_target(self, ref, rel, behaviour):
        """upload_target, with If-Match checked on a replaced item and a taken
        name refused under the "fail" behaviour. Called under the state lock."""
        parent, name, item = self.upload_target(ref, rel)
        if item is not None:
            self.check_if_match(item)
        elif behaviour == "fail" and self.state.check_free(name, parent):
            raise GraphError(409, "nameAlreadyExists", "The specified item name already exists.")
        return parent, name, item

    def upload_target(self, ref, rel):
        """(parent, name, item) for an upload address: by path, or an item."""
        st = self.state
        base = st.get(ref)
        if rel:
            parent = st.walk(base, rel[:-1])
            if not parent.folder:
                raise GraphError(400, "invalidRequest", "The parent is not a folder.")
            name = rel[-1]
            check_name(name)
            return parent, name, None
        if base.folder:
            raise GraphError(400, "invalidRequest", "Cannot upload content to a folder.")
        return base.parent, base.name, base

    def commit(self, parent_id, name, item_id, behaviour, blob, fs_created=None, fs_modified=None):
        """Places an uploaded blob; returns (status, item)."""
        st = self.state
        with st.lock:
            if item_id is not None:
                item = st.items.get(item_id)
                if item is None:
                    raise GraphError(404, "itemNotFound", "The item was deleted meanwhile.")
                st.replace_content(item, blob, fs_created, fs_modified)
                return 200, item
            parent = st.items.get(parent_id)
            if parent is None:
                raise GraphError(404, "itemNotFound", "The parent folder was deleted meanwhile.")
            other = st.check_free(name, parent)
            if other is not None:
                if behaviour == "fail":
                    raise GraphError(409, "nameAlreadyExists", "The specified item name already exists.")
                if behaviour == "rename":
                    name = st.free_name(parent, name)
                else:
                    if other.folder:
                        raise GraphError(409, "nameAlreadyExists",
                                         "A folder with this name already exists.")
                    st.replace_content(other, blob, fs_created, fs_modified)
                    return 200, other
            return 201, st.create(parent, name, False, blob, fs_created, fs_modified)

    def conflict_behaviour(self, default="replace"):
        value = self.query.get("@microsoft.graph.conflictBehavior", default)
        if value not in ("fail", "replace", "rename"):
            raise GraphError(400, "invalidRequest", "Invalid conflict behavior.")
        return value

    def simple_upload(self, ref, rel):
        st = self.state
        behaviour = self.conflict_behaviour()
        with st.lock:
            parent, name, item = self.checked_upload_target(ref, rel, behaviour)
            limit = st.settings["simple_upload_max"]
            if limit and self.body.length is not None and self.body.length > limit:
                raise GraphError(413, "requestTooLarge", "Use an upload session for large files.")
            if self.body.length is not None:
                st.check_quota(self.body.length - (item.blob.size if item else 0))
            parent_id, item_id = parent.id, item.id if item else None
        writer = st.writer()
        try:
            self.body.copy_to(writer)
        except BaseException:
            writer.abort()
            raise
        blob = writer.finish()
        try:
            status, item = self.commit(parent_id, name, item_id, behaviour, blob)
        except BaseException:
            if blob.refs == 0:
                os.unlink(blob.path)
            raise
        with st.lock:
            reply = st.item_json(item, self.origin)
        self.send_json(status, reply)

    def create_session(self, ref, rel):
        st = self.state
        body = self.read_json()
        wanted = body.get("item") or {}
        if not isinstance(wanted, dict):
            raise GraphError(400, "invalidRequest", "Bad item.")
        behaviour = wanted.get("@microsoft.graph.conflictBehavior",
                             self.query.get("@microsoft.graph.conflictBehavior", "replace"))
        if behaviour not in ("fail", "replace", "rename"):
            raise GraphError(400, "invalidRequest", "Invalid conflict behavior.")
        fsi = wanted.get("fileSystemInfo") or {}
        with st.lock:
            parent, name, item = self.checked_upload_target(ref, rel, behaviour)
            if wanted.get("name") and item is None and wanted["name"] != name:
                check_name(wanted["name"])
                name = wanted["name"]
            key = secrets.token_urlsafe(24)
            session = {"key": key, "parent_id": parent.id, "name": name,
                       "item_id": item.id if item else None, "behaviour": behaviour,
                       "fs_created": parse_time(fsi.get("createdDateTime")),
                       "fs_modified": parse_time(fsi.get("lastModifiedDateTime")),
                       "total": None, "next": 0, "writer": None,
                       "expires": time.time() + st.settings["session_lifetime"],
                       "lock": threading.Lock()}
            st.sessions[key] = session
        self.send_json(200, {"uploadUrl": self.origin + "/_upload/" + key,
                             "expirationDateTime": iso(session["expires"]),
                             "nextExpectedRanges": ["0-"]})

    def handle_upload_url(self, key):
        st = self.state
        self.note_preauth()
        with st.lock:
            session = st.sessions.get(key)
            if session is not None and session["expires"] <= time.time():
                self.drop_session(session)
                session = None
        if session is None:
            raise GraphError(404, "itemNotFound", "The upload session was not found.")
        if self.command == "DELETE":
            with st.lock:
                self.drop_session(session)
            self.send_empty(204)
            return
        if self.command == "GET":
            self.send_json(200, self.session_status(session))
            return
        if self.command != "PUT":
            raise GraphError(405, "invalidRequest", "Method not allowed.")
        if not session["lock"].acquire(blocking=False):
            raise GraphError(409, "invalidRequest", "Another fragment is being received.")
        # The lock goes before the reply, so that a client's next fragment,
        # sent as soon as this reply arrives, never finds it still held.
        try:
            status, reply = self.put_fragment(session)
        finally:
            session["lock"].release()
        self.send_json(status, reply)

    def session_status(self, session):
        return {"expirationDateTime": iso(session["expires"]),
                "nextExpectedRanges": ["%d-" % session["next"]]}

    def drop_session(self, session):
        self.state.sessions.pop(session["key"], None)
        if session["writer"] is not None:
            session["writer"].abort()
            session["writer"] = None

    def put_fragment(self, session):
        st = self.state
        cr = self.headers.get("Content-Range", "")
        m = re.match(r"^bytes (\d+)-(\d+)/(\d+)$", cr.strip())
        empty = re.match(r"^bytes \*/0$", cr.strip())
        if empty and self.body.length == 0:
            start, end, total = 0, -1, 0
        elif not m:
            raise GraphError(400, "invalidRequest", "Missing or invalid Content-Range header.")
        else:
            start, end, total = int(m.group(1)), int(m.group(2)), int(m.group(3))
        size = end - start + 1
        if self.body.length is None or self.body.length != size:
            raise GraphError(400, "invalidRequest",
                             "The Content-Range does not match the Content-Length.")
        if end >= total or size < 0:
            raise GraphError(400, "invalidRequest", "The Content-Range is not valid.")
        if session["total"] is not None and session["total"] != total:
            raise GraphError(400, "invalidRequest", "The declared total size changed.")
        if start != session["next"]:
            raise GraphError(416, "invalidRange", "The requested range is not satisfiable: "
                             "expected a fragment starting at %d." % session["next"])
        with st.lock:
            max_fragment = st.settings["max_fragment"]
            unit = st.settings["fragment_multiple"]
        if size > max_fragment:
            raise GraphError(413, "requestTooLarge",
                             "The fragment is larger than the maximum of %d bytes." % max_fragment)
        if end + 1 < total and unit and size % unit:
            raise GraphError(400, "invalidRequest",
                             "Fragment size must be a multiple of %d bytes." % unit)
        if session["writer"] is None:
            with st.lock:
                extra = total - (st.items[session["item_id"]].blob.size
                                 if session["item_id"] in st.items else 0)
                st.check_quota(extra)
            session["writer"] = st.writer()
            session["total"] = total
        writer = session["writer"]
        mark = writer.mark()
        try:
            self.body.copy_to(writer)
        except BaseException:
            writer.rollback(mark)
            raise
        session["next"] = end + 1
        with st.lock:
            session["expires"] = time.time() + st.settings["session_lifetime"]
        if session["next"] < total:
            return 202, self.session_status(session)
        with st.lock:
            st.sessions.pop(session["key"], None)
        session["writer"] = None
        blob = writer.finish()
        try:
            status, item = self.commit(session["parent_id"], session["name"], session["item_id"],
                                       session["behaviour"], blob, session["fs_created"],
                                       session["fs_modified"])
        except BaseException:
            if blob.refs == 0:
                os.unlink(blob.path)
            raise
        with st.lock:
            return status, st.item_json(item, self.origin)

    # -- downloads

    def note_preauth(self):
        if self.headers.get("Authorization") is None:
            return
        st = self.state
        with st.log_lock:
            st.violations.append({"method": self.command, "path": self.entry["path"],
                                  "kind": "authorization_on_preauthenticated_url"})
        self.entry["violation"] = True
        with st.lock:
            strict = st.settings["strict_preauth"]
        if strict:
            raise GraphError(401, "unauthenticated", "Authorization is not accepted here.")

    def handle_download(self, key):
        st = self.state
        self.need("GET")
        self.note_preauth()
        with st.lock:
            item = st.dl_keys.get(key)
            if item is None:
                raise GraphError(404, "itemNotFound", "The resource could not be found.")
            blob = item.blob
            etag = '"{%s},%d"' % (item.id, item.etag_v)
            f = open(blob.path, "rb")
        try:
            self.send_file(f, blob.size, etag)
        finally:
            f.close()

    def send_file(self, f, total, etag):
        start, end = 0, total - 1
        status = 200
        rng = self.headers.get("Range")
        ignore = self.fault is not None and self.fault.get("ignore_range")
        headers = {"Accept-Ranges": "bytes", "ETag": etag}
        if rng and not ignore:
            m = re.match(r"^bytes=(\d*)-(\d*)$", rng.strip())
            if m and (m.group(1) or m.group(2)):
                if m.group(1):
                    start = int(m.group(1))
                    if m.group(2):
                        end = min(int(m.group(2)), total - 1)
                else:
                    start = max(0, total - int(m.group(2)))
                if start >= total or start > end:
                    raise GraphError(416, "invalidRange", "The requested range is not satisfiable.",
                                     {"Content-Range": "bytes */%d" % total})
                status = 206
                headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, total)
        count = end - start + 1
        cut = self.fault.get("close_after_bytes") if self.fault else None
        self.send_response(status)
        self.reply_sent = True
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(count))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command == "HEAD" or count <= 0:
            return
        if cut is not None and cut < count:
            if cut > 0:
                self.connection.sendfile(f, start, cut)
            raise CutConnection()
        self.connection.sendfile(f, start, count)


# ---- Control interface ----------------------------------------------------------

class Control:
    def __init__(self, server):
        self.server = server

    def handle(self, h, path):
        st = self.server.state
        op = path[len("/_control"):].strip("/")
        method = h.command
        if op == "reset" and method == "POST":
            body = h.read_json()
            st.reset(body)
            h.send_json(200, {"ok": True, "root_id": st.root.id})
        elif op == "settings":
            if method == "POST":
                body = h.read_json()
                with st.lock:
                    st.apply_settings(body)
            with st.lock:
                h.send_json(200, dict(st.settings))
        elif op == "seed" and method == "POST":
            self.seed(h, st, h.read_json())
        elif op == "modify" and method == "POST":
            self.modify(h, st, h.read_json())
        elif op == "delete" and method == "POST":
            body = h.read_json()
            with st.lock:
                item = self.target(st, body)
                files = self.file_hashes(st, item)
                gone = st.delete(item)
            h.send_json(200, {"deleted": gone, "files": files})
        elif op == "tree" and method == "GET":
            with_content = h.query.get("content", "1") != "0"
            with st.lock:
                items = []
                stack = [st.root]
                while stack:
                    item = stack.pop()
                    items.append(st.record(item, with_content))
                    if item.folder:
                        stack.extend(sorted(item.children.values(),
                                            key=lambda c: c.name.casefold(), reverse=True))
                h.send_json(200, {"root_id": st.root.id, "items": items})
        elif op == "item" and method == "GET":
            with st.lock:
                item = self.target(st, h.query)
                h.send_json(200, dict(st.record(item, True),
                                      graph=st.item_json(item, h.origin)))
        elif op == "content" and method == "GET":
            with st.lock:
                item = self.target(st, h.query)
                if item.folder:
                    raise GraphError(400, "invalidRequest", "A folder has no content.")
                blob = item.blob
                f = open(blob.path, "rb")
            try:
                h.send_file(f, blob.size, '"%s"' % blob.sha1)
            finally:
                f.close()
        elif op == "log":
            if method == "DELETE":
                with st.log_lock:
                    st.log = []
                h.send_json(200, {"ok": True})
            else:
                since = int(h.query.get("since", "0"))
                with st.log_lock:
                    entries = [e for e in st.log if e["seq"] > since]
                    h.send_json(200, {"requests": entries, "last": st.log_seq})
        elif op == "violations" and method == "GET":
            with st.log_lock:
                h.send_json(200, {"violations": list(st.violations)})
        elif op == "auth/code" and method == "POST":
            body = h.read_json()
            code = body.get("code") or "fake-code." + secrets.token_urlsafe(16)
            with st.lock:
                st.codes[code] = {"redirect_uri": body.get("redirect_uri")}
            h.send_json(200, {"code": code})
        elif op == "tokens/issue" and method == "POST":
            body = h.read_json()
            with st.lock:
                reply = st.issue_tokens(body.get("access_token"), body.get("refresh_token"),
                                        body.get("expires_in"))
            h.send_json(200, reply)
        elif op == "tokens/expire" and method == "POST":
            body = h.read_json()
            with st.lock:
                if body.get("access", True):
                    for info in st.access_tokens.values():
                        info["expires_at"] = min(info["expires_at"], time.time() - 1)
                if body.get("refresh", False):
                    for info in st.refresh_tokens.values():
                        info["revoked"] = True
            h.send_json(200, {"ok": True})
        elif op == "delta/expire" and method == "POST":
            with st.lock:
                st.delta_epoch += 1
                st.snapshots.clear()
            h.send_json(200, {"ok": True})
        elif op == "upload-sessions" and method == "GET":
            with st.lock:
                h.send_json(200, {"sessions": [
                    {"key": s["key"], "name": s["name"], "next": s["next"], "total": s["total"]}
                    for s in st.sessions.values()]})
        elif op == "upload-sessions/expire" and method == "POST":
            with st.lock:
                for s in st.sessions.values():
                    s["expires"] = time.time() - 1
            h.send_json(200, {"ok": True})
        elif op == "faults":
            if method == "POST":
                h.send_json(200, {"id": self.add_fault(st, h.read_json())})
            elif method == "DELETE":
                with st.lock:
                    st.faults = []
                h.send_json(200, {"ok": True})
            else:
                with st.lock:
                    h.send_json(200, {"faults": [{k: v for k, v in f.items() if k != "_re"}
                                                 for f in st.faults]})
        elif op == "shutdown" and method == "POST":
            h.send_json(200, {"ok": True})
            threading.Thread(target=self.server.shutdown, daemon=True).start()
        else:
            raise GraphError(404, "itemNotFound", "Unknown control request.")

    def file_hashes(self, st, item):
        """Path and content hash of every file at or under item."""
        out = []
        stack = [item]
        while stack:
            cur = stack.pop()
            if cur.folder:
                stack.extend(cur.children.values())
            else:
                out.append({"path": st.path_of(cur), "quickXorHash": cur.blob.qxor})
        return out

    def target(self, st, which):
        if which.get("id"):
            return st.get(which["id"])
        if which.get("path") is not None:
            return st.by_path(which["path"])
        raise GraphError(400, "invalidRequest", "Give an id or a path.")

    def content_blob(self, st, body):
        """A blob from the content options of a request, or None."""
        if "content" in body:
            return st.blob_from_bytes(str(body["content"]).encode("utf-8"))
        if "content_b64" in body:
            return st.blob_from_bytes(base64.b64decode(body["content_b64"]))
        if "source_path" in body:
            w = st.writer()
            try:
                with open(body["source_path"], "rb") as f:
                    w.write_from(f)
            except OSError as e:
                w.abort()
                raise GraphError(400, "invalidRequest", "cannot read source: %s" % e)
            return w.finish()
        if "size" in body:
            rnd = random.Random(body.get("seed", 0))
            w = st.writer()
            left = int(body["size"])
            while left > 0:
                n = min(left, CHUNK)
                w.write(rnd.randbytes(n))
                left -= n
            return w.finish()
        return None

    def seed(self, h, st, body):
        path = body.get("path")
        if not isinstance(path, str) or not path.strip("/"):
            raise GraphError(400, "invalidRequest", "Give a path.")
        names = [n for n in path.split("/") if n]
        created = parse_time(body.get("created"))
        modified = parse_time(body.get("modified"))
        blob = None if body.get("folder") else self.content_blob(st, body)
        if blob is None and not body.get("folder"):
            blob = st.blob_from_bytes(b"")
        with st.lock:
            parent = st.root
            for name in names[:-1]:
                nxt = parent.children.get(name.casefold()) if parent.folder else None
                if nxt is None:
                    nxt = st.create(parent, name, True)
                parent = nxt
            if not parent.folder:
                raise GraphError(400, "invalidRequest", "A file is in the way.")
            name = names[-1]
            item = parent.children.get(name.casefold())
            if item is not None and body.get("exclusive"):
                raise GraphError(409, "nameAlreadyExists", "The specified item name already exists.")
            if item is None:
                item = st.create(parent, name, bool(body.get("folder")), blob, created, modified)
            elif item.folder != bool(body.get("folder")):
                raise GraphError(409, "nameAlreadyExists", "Another kind of item has this name.")
            elif blob is not None:
                st.replace_content(item, blob, created, modified)
            elif created is not None or modified is not None:
                st.set_times(item, created, modified)
                st.bump(item)
            if blob is not None and blob.refs == 0:
                os.unlink(blob.path)
            h.send_json(200, dict(st.record(item, False), graph=st.item_json(item, h.origin)))

    def modify(self, h, st, body):
        blob = self.content_blob(st, body)
        with st.lock:
            try:
                item = self.target(st, body)
                previous = None if item.folder else item.blob.qxor
                created = parse_time(body.get("created"))
                modified = parse_time(body.get("modified"))
                if blob is not None:
                    st.replace_content(item, blob, created, modified)
                    created = modified = None
                parent = item.parent
                if body.get("parent_id"):
                    parent = st.get(body["parent_id"])
                elif body.get("parent_path") is not None:
                    parent = st.by_path(body["parent_path"])
                name = body.get("name", item.name)
                if parent is not item.parent or name != item.name:
                    st.move(item, parent, name)
                st.set_times(item, created, modified)
                st.bump(item)
            finally:
                if blob is not None and blob.refs == 0:
                    os.unlink(blob.path)
            h.send_json(200, dict(st.record(item, False), graph=st.item_json(item, h.origin),
                                  previous_quickXorHash=previous))

    def add_fault(self, st, body):
        fault = {"method": str(body.get("method", "*")).upper(), "path": body.get("path"),
                 "route": body.get("route"), "count": int(body.get("count", 1)),
                 "skip": int(body.get("skip", 0)), "hits": 0}
        for key in ("status", "retry_after", "delay_ms", "close_after_bytes",
                    "cut_request_after_bytes", "code", "message", "close_mode",
                    "ignore_range", "drop"):
            if key in body:
                fault[key] = body[key]
        if "body" in body:
            fault["body"] = body["body"]
        try:
            fault["_re"] = re.compile(body["path"]) if body.get("path") else None
        except re.error:
            raise GraphError(400, "invalidRequest", "Bad path pattern.")
        with st.lock:
            st.fault_serial += 1
            fault["id"] = st.fault_serial
            st.faults.append(fault)
        return fault["id"]


# ---- Main ---------------------------------------------------------------------

class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 128
    allow_reuse_address = True


def settings_from(args):
    return {"drive_type": args.drive_type, "page_size_cap": args.page_size_cap,
            "default_page_size": args.default_page_size, "omit_sha1": args.omit_sha1,
            "hashes": not args.no_hash, "token_lifetime": args.token_lifetime,
            "refresh_grace": args.refresh_grace, "client_id": args.client_id,
            "client_secret": args.client_secret, "public_client_id": args.public_client_id or None,
            "redirect_uri": args.redirect_uri,
            "quota_total": args.quota_total, "fragment_multiple": args.fragment_multiple,
            "max_fragment": args.max_fragment, "simple_upload_max": args.simple_upload_max,
            "strict_preauth": args.strict_preauth, "user_principal_name": args.user,
            "display_name": None if args.no_display_name else args.display_name,
            "session_lifetime": args.session_lifetime,
            "delta_ancestors": not args.no_delta_ancestors,
            "reply_latency_ms": args.reply_latency_ms, "connect_latency_ms": args.connect_latency_ms}


def parse_args(argv):
    p = argparse.ArgumentParser(description="Fake Microsoft Graph drive and token endpoint.")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: ephemeral)")
    p.add_argument("--drive-type", default="personal",
                   choices=["personal", "business", "documentLibrary"])
    p.add_argument("--page-size-cap", type=int, default=1000,
                   help="largest page of children or delta the fake hands out")
    p.add_argument("--default-page-size", type=int, default=200)
    p.add_argument("--omit-sha1", action="store_true", help="leave sha1Hash out of personal drive items (business items never carry it)")
    p.add_argument("--no-hash", action="store_true",
                   help="compute no hashes at all (for transfer benchmarks)")
    p.add_argument("--token-lifetime", type=int, default=3599, help="access token seconds")
    p.add_argument("--refresh-grace", type=int, default=90 * 86400,
                   help="seconds a rotated refresh token stays valid (-1: forever)")
    p.add_argument("--client-id", default="11111111-2222-3333-4444-555555555555")
    p.add_argument("--client-secret", default="FakeClientSecret1234567",
                   help="the client's secret (empty: the client is public)")
    p.add_argument("--public-client-id", default="22222222-3333-4444-5555-666666666666",
                   help="a second client, registered without a secret (empty: none)")
    p.add_argument("--redirect-uri", default=None,
                   help="redirect address a code grant must carry (default: any)")
    p.add_argument("--auth-code", action="append", default=[],
                   help="register an authorization code at start (repeatable)")
    p.add_argument("--quota-total", type=int, default=1 << 40)
    p.add_argument("--fragment-multiple", type=int, default=FRAGMENT_UNIT,
                   help="non-final upload fragments must be a multiple of this (0: any)")
    p.add_argument("--max-fragment", type=int, default=60 * 1024 * 1024)
    p.add_argument("--simple-upload-max", type=int, default=250 * 1024 * 1024,
                   help="largest one-request upload (0: no limit)")
    p.add_argument("--strict-preauth", action="store_true",
                   help="answer 401 when Authorization is sent to a pre-authenticated URL")
    p.add_argument("--user", default="tester@example.com", help="userPrincipalName")
    p.add_argument("--display-name", default="Test User")
    p.add_argument("--no-display-name", action="store_true")
    p.add_argument("--session-lifetime", type=int, default=3600,
                   help="seconds an idle upload session lives")
    p.add_argument("--no-delta-ancestors", action="store_true",
                   help="do not list the ancestors of changed items in delta")
    p.add_argument("--reply-latency-ms", type=int, default=0,
                   help="every reply but the control interface's waits this long (simulated internet)")
    p.add_argument("--connect-latency-ms", type=int, default=0,
                   help="the first reply on each connection waits this much more (handshakes)")
    p.add_argument("--tmpdir", default=None, help="where its temporary folder goes")
    p.add_argument("--verbose", action="store_true", help="log each request to stderr")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv if argv is not None else sys.argv[1:])
    folder = tempfile.mkdtemp(prefix="fake_graph.", dir=args.tmpdir)

    def stop(signum, frame):
        raise SystemExit(0)

    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
    server = None
    try:
        server = Server(("127.0.0.1", args.port), Handler)
        server.verbose = args.verbose
        server.origin = "http://127.0.0.1:%d" % server.server_address[1]
        server.state = State(settings_from(args), folder)
        server.control = Control(server)
        for code in args.auth_code:
            server.state.codes[code] = {"redirect_uri": None}
        sys.stdout.write(server.origin + "\n")
        sys.stdout.flush()
        sys.stdout = sys.stderr
        server.serve_forever(poll_interval=0.2)
    except SystemExit:
        pass
    finally:
        if server is not None:
            server.server_close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
