#!/usr/bin/env python3
"""Fake of the NAS recycle-bin service.

Listens on an abstract-namespace SOCK_SEQPACKET socket. Each connection
carries one request, the byte "1" followed by a file's absolute path, and
gets one reply, a decimal errno (0: the file was moved to the bin).

Options:
  --name NAME     abstract socket name (the trailing zero byte is added)
  --bin DIR       folder the files are moved into (created when missing)
  --reply TEXT    answer TEXT to every request and move nothing
  --delay SEC     wait this long before answering
  --user USER     drop to this user before listening (needs root)
  --log FILE      append each request, hex encoded, one per line

Prints "ready" on stdout once it listens; runs until killed.
"""
import argparse
import errno
import os
import pwd
import socket
import sys
import time


def drop_to(user):
    pw = pwd.getpwnam(user)
    os.setgroups([])
    os.setgid(pw.pw_gid)
    os.setuid(pw.pw_uid)


def free_name(folder, name):
    candidate = os.path.join(folder, name)
    i = 1
    while os.path.lexists(candidate):
        candidate = os.path.join(folder, "%s.%d" % (name, i))
        i += 1
    return candidate


def recycle(request, bin_dir):
    if not request.startswith(b"1"):
        return errno.EINVAL
    path = os.fsdecode(request[1:])
    if not os.path.isabs(path):
        return errno.EINVAL
    if not os.path.lexists(path):
        return errno.ENOENT
    try:
        os.makedirs(bin_dir, exist_ok=True)
        os.rename(path, free_name(bin_dir, os.path.basename(path)))
    except OSError as e:
        return e.errno or errno.EIO
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--bin", default="")
    ap.add_argument("--reply", default=None)
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--user", default="")
    ap.add_argument("--log", default="")
    args = ap.parse_args()

    if args.user:
        drop_to(args.user)
    # Credentials seen by clients are taken when the socket starts listening.
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    srv.bind(b"\0" + args.name.encode() + b"\0")
    srv.listen(16)
    print("ready", flush=True)

    while True:
        conn, _ = srv.accept()
        with conn:
            try:
                request = conn.recv(4096)
                if args.log:
                    with open(args.log, "a") as f:
                        f.write(request.hex() + "\n")
                if args.delay:
                    time.sleep(args.delay)
                if args.reply is not None:
                    answer = args.reply
                else:
                    answer = recycle(request, args.bin)
                conn.send(str(answer).encode())
            except OSError as e:
                print("fake recycle bin: %s" % e, file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
