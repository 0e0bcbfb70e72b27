#!/usr/bin/env bash
# Runs the product on this machine with the fake Graph service as the cloud.
#
#   bash scripts/run_local.sh start [NAS_ROOT]   build, start the fake and the daemon
#   bash scripts/run_local.sh status             the daemon's status (get_status)
#   bash scripts/run_local.sh errors             the daemon's error list (get_error)
#   bash scripts/run_local.sh cloud              the files the cloud holds
#   bash scripts/run_local.sh stop               stop the daemon and the fake
#
# NAS_ROOT (default /tmp/vostrel-nas-$USER) stands for the NAS's "/": the home
# share of the current user is NAS_ROOT/volume1/homes/$USER and the synced
# folder NAS_ROOT/volume1/homes/$USER/OnedriveBusiness. The fake listens on
# 127.0.0.1:${VOSTREL_FAKE_PORT:-8080}. Run state lives in NAS_ROOT/run.
#
# Sign-in, start and stop are the functions sign_in, start_daemon and
# stop_daemon below; each is one step the control tool can take over.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
BUILD="$SRC/build/run"
PORT=${VOSTREL_FAKE_PORT:-8080}
USER_NAME=$(id -un)
STATE_FILE=/tmp/vostrel-run-$(id -u).root

nas_root() {
  if [ -n "${1:-}" ]; then
    mkdir -p "$1"
    (cd "$1" && pwd)
  elif [ -f "$STATE_FILE" ]; then
    cat "$STATE_FILE"
  else
    echo "/tmp/vostrel-nas-$USER_NAME"
  fi
}

set_paths() {
  ROOT=$1
  HOME_SHARE="$ROOT/volume1/homes/$USER_NAME"
  CONF="$HOME_SHARE/.vostrel-onedrive"
  SYNC_FOLDER="$HOME_SHARE/OnedriveBusiness"
  APP_ETC="$ROOT/usr/local/Pelorum/vostrelOnedrive/etc"
  RUN="$ROOT/run"
  ORIGIN="http://127.0.0.1:$PORT"
}

build() {
  if ! command -v cmake >/dev/null || ! command -v python3 >/dev/null; then
    echo "cmake and python3 are needed: run 'bash scripts/deps.sh' as root first" >&2
    exit 1
  fi
  cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVOSTREL_TESTS=OFF -DVOSTREL_BENCH=OFF >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target vostrel_onedrived >/dev/null
}

start_fake() {
  mkdir -p "$RUN"
  python3 "$SRC/tests/fakes/fake_graph.py" --port "$PORT" >"$RUN/fake.out" 2>"$RUN/fake.err" &
  echo $! >"$RUN/fake.pid"
  for _ in $(seq 100); do
    [ -s "$RUN/fake.out" ] && return 0
    sleep 0.1
  done
  echo "the fake service did not start (port $PORT taken?): $(cat "$RUN/fake.err")" >&2
  exit 1
}

# The NAS side: a home share for the current user and the app's settings
# pointing both origins at the fake (on a real NAS: the real service's).
make_nas() {
  mkdir -p "$HOME_SHARE" "$APP_ETC" "$SYNC_FOLDER"
  mkdir -p -m 0700 "$CONF"
  cat >"$APP_ETC/app.json" <<EOF
{"graph_origin": "$ORIGIN", "identity_origin": "$ORIGIN",
 "client_id": "11111111-2222-3333-4444-555555555555",
 "client_secret": "FakeClientSecret1234567",
 "redirect_uri": "http://127.0.0.1/vostrel/redirect"}
EOF
}

# Signs the user in: an authorization code from the fake, redeemed at its
# token endpoint, the tokens written to "auth.json" (0600).
sign_in() {
  python3 - "$ORIGIN" "$APP_ETC/app.json" "$CONF/auth.json" <<'EOF'
import json, os, sys, time, urllib.parse, urllib.request
origin, app_path, auth_path = sys.argv[1:4]
app = json.load(open(app_path))
def post(url, data, ctype):
    req = urllib.request.Request(url, data=data, headers={"Content-Type": ctype}, method="POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.load(r)
code = post(origin + "/_control/auth/code",
            json.dumps({"redirect_uri": app["redirect_uri"]}).encode(), "application/json")["code"]
form = urllib.parse.urlencode({"grant_type": "authorization_code", "client_id": app["client_id"],
                               "client_secret": app["client_secret"], "redirect_uri": app["redirect_uri"],
                               "code": code}).encode()
tokens = post(app["identity_origin"] + "/common/oauth2/v2.0/token", form, "application/x-www-form-urlencoded")
fd = os.open(auth_path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump({"access_token": tokens["access_token"], "refresh_token": tokens["refresh_token"],
               "expires_at": int(time.time()) + int(tokens["expires_in"])}, f)
os.rename(auth_path + ".tmp", auth_path)
EOF
}

start_daemon() {
  VOSTREL_NAS_ROOT="$ROOT" "$BUILD/vostrel_onedrived" "$CONF/log.txt" >"$RUN/daemon.out" 2>/dev/null &
  echo $! >"$CONF/pid"
}

stop_daemon() {
  if [ -f "$CONF/pid" ]; then
    kill "$(cat "$CONF/pid")" 2>/dev/null || true
    rm -f "$CONF/pid"
  fi
}

stop_fake() {
  if [ -f "$RUN/fake.pid" ]; then
    kill "$(cat "$RUN/fake.pid")" 2>/dev/null || true
    rm -f "$RUN/fake.pid"
  fi
}

# One command to the daemon's status socket; prints its JSON reply.
ask_daemon() {
  python3 - "$CONF/local_socket" "$1" <<'EOF'
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
try:
    s.connect(sys.argv[1])
except OSError as e:
    sys.exit("the daemon does not answer on %s (%s)" % (sys.argv[1], e))
s.sendall(sys.argv[2].encode() + b"\0")
data = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    data += b
text = data.split(b"\0")[0].decode()
try:
    print(json.dumps(json.loads(text), indent=2))
except ValueError:
    print(text)
EOF
}

cloud_files() {
  python3 - "$ORIGIN" <<'EOF'
import json, sys, urllib.request
with urllib.request.urlopen(sys.argv[1] + "/_control/tree?content=0", timeout=30) as r:
    tree = json.load(r)
for item in sorted(tree["items"], key=lambda i: i["path"]):
    if item["path"] != "/":
        print("%-60s %s" % (item["path"] + ("/" if item["folder"] else ""), "" if item["folder"] else "%d bytes" % item["size"]))
EOF
}

cmd=${1:-start}
case "$cmd" in
  start)
    set_paths "$(nas_root "${2:-}")"
    echo "$ROOT" >"$STATE_FILE"
    build
    start_fake
    make_nas
    sign_in
    start_daemon
    cat <<EOF
The daemon syncs $SYNC_FOLDER
with the fake cloud at $ORIGIN (pid $(cat "$CONF/pid"), log $CONF/log.txt).

  Put files into:     $SYNC_FOLDER
  See the cloud:      bash scripts/run_local.sh cloud
                      (or curl $ORIGIN/_control/tree)
  Add a cloud file:   curl -X POST $ORIGIN/_control/seed -d '{"path": "/hello.txt", "content": "hi"}'
  Daemon status:      bash scripts/run_local.sh status     (errors: ... errors)
  Stop everything:    bash scripts/run_local.sh stop
A new local file reaches the cloud about 10 seconds after it was last written;
cloud changes are read every 30 seconds.
EOF
    ;;
  status) set_paths "$(nas_root)"; ask_daemon get_status ;;
  errors) set_paths "$(nas_root)"; ask_daemon get_error ;;
  cloud) set_paths "$(nas_root)"; cloud_files ;;
  stop) set_paths "$(nas_root)"; stop_daemon; stop_fake; rm -f "$STATE_FILE" ;;
  *) echo "usage: $0 start [NAS_ROOT] | status | errors | cloud | stop" >&2; exit 2 ;;
esac
