#!/usr/bin/env bash
# Runs the product on this machine with the fake Graph service as the cloud.
# Run as root: like a NAS administrator it uses the control tool, which acts
# as the NAS user.
#
#   bash scripts/run_local.sh start [NAS_ROOT]   build, start the fake, sign in, start the daemon
#   bash scripts/run_local.sh status             the daemon's status (get_status)
#   bash scripts/run_local.sh errors             the daemon's error list (get_error)
#   bash scripts/run_local.sh cloud              the files the cloud holds
#   bash scripts/run_local.sh stop               stop the daemon and the fake
#
# NAS_ROOT (default /tmp/vostrel-nas-$USER) stands for the NAS's "/": the app
# is installed there by scripts/install.sh; the home share of the demo user
# (VOSTREL_DEMO_USER, default the current user) is
# NAS_ROOT/volume1/homes/<user> and the synced folder
# NAS_ROOT/volume1/homes/<user>/OnedriveBusiness. The fake listens on
# 127.0.0.1:${VOSTREL_FAKE_PORT:-8080}. Run state lives in NAS_ROOT/run.
#
# The administrator's steps are control tool commands:
#   vostrel_onedrive_ctl login <user> <code>            sign-in (code from the fake)
#   vostrel_onedrive_ctl enable <user>, then startall   start
#   vostrel_onedrive_ctl status <user> get_status       status
#   vostrel_onedrive_ctl stopall                        stop
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
BUILD="$SRC/build/run"
CTL="$BUILD/vostrel_onedrive_ctl"
PORT=${VOSTREL_FAKE_PORT:-8080}
USER_NAME=${VOSTREL_DEMO_USER:-$(id -un)}
STATE_FILE=/tmp/vostrel-run-$(id -u).root

if [ "$(id -u)" != 0 ]; then
  echo "run as root: the control tool starts and stops the daemon as the NAS user" >&2
  exit 1
fi
id -u "$USER_NAME" >/dev/null 2>&1 || { echo "no user $USER_NAME on this machine" >&2; exit 1; }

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
  # Installs whatever Debian packages are missing (quick when all are there).
  bash "$SRC/scripts/deps.sh"
  cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVOSTREL_TESTS=OFF -DVOSTREL_BENCH=OFF >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target vostrel_onedrived vostrel_onedrive_ctl >/dev/null
}

# The control tool on the NAS root; its log lines go to RUN/ctl.log.
ctl() {
  VOSTREL_NAS_ROOT="$ROOT" "$CTL" "$@" 2>>"$RUN/ctl.log"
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

# The NAS side: the app installed at its fixed paths, a home share and sync
# folder of the demo user, and the app's settings pointing both origins at
# the fake (on a real NAS: the real service's).
make_nas() {
  mkdir -p "$ROOT/volume1/homes"
  bash "$SRC/scripts/install.sh" "$ROOT" "$BUILD/vostrel_onedrived"
  mkdir -p "$HOME_SHARE" "$SYNC_FOLDER"
  chown "$USER_NAME:" "$HOME_SHARE" "$SYNC_FOLDER"
  cat >"$APP_ETC/app.json" <<EOF
{"graph_origin": "$ORIGIN", "identity_origin": "$ORIGIN",
 "client_id": "11111111-2222-3333-4444-555555555555",
 "client_secret": "FakeClientSecret1234567",
 "redirect_uri": "http://127.0.0.1/vostrel/redirect"}
EOF
}

# An authorization code from the fake: what the browser brings back from
# the sign-in page.
auth_code() {
  python3 - "$ORIGIN" "$APP_ETC/app.json" <<'EOF'
import json, sys, urllib.request
origin, app_path = sys.argv[1:3]
body = json.dumps({"redirect_uri": json.load(open(app_path))["redirect_uri"]}).encode()
req = urllib.request.Request(origin + "/_control/auth/code", data=body,
                             headers={"Content-Type": "application/json"}, method="POST")
with urllib.request.urlopen(req, timeout=30) as r:
    print(json.load(r)["code"])
EOF
}

# Signs the user in: the control tool redeems the code and writes the
# user's token file (0600, as the user).
sign_in() {
  ctl login "$USER_NAME" "$(auth_code)" || { echo "sign-in failed: see $RUN/ctl.log" >&2; exit 1; }
}

# Enables the user and starts every enabled, signed-in user's daemon; waits
# until the daemon answers on its status socket.
start_daemon() {
  ctl enable "$USER_NAME"
  ctl startall
  for _ in $(seq 100); do
    ctl status "$USER_NAME" get_status >/dev/null && return 0
    sleep 0.1
  done
  echo "the daemon does not answer: see $CONF/log.txt and $RUN/ctl.log" >&2
  exit 1
}

stop_daemon() {
  if [ -x "$CTL" ] && [ -d "$APP_ETC" ]; then
    ctl stopall || true
  fi
}

stop_fake() {
  if [ -f "$RUN/fake.pid" ]; then
    kill "$(cat "$RUN/fake.pid")" 2>/dev/null || true
    rm -f "$RUN/fake.pid"
  fi
}

# One command to the daemon through the control tool; prints its reply.
ask_daemon() {
  local reply
  reply=$(ctl status "$USER_NAME" "$1") || { echo "the daemon does not answer (see $RUN/ctl.log)" >&2; exit 1; }
  printf '%s\n' "$reply" | python3 -m json.tool 2>/dev/null || printf '%s\n' "$reply"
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
The daemon of $USER_NAME syncs $SYNC_FOLDER
with the fake cloud at $ORIGIN (pid $(cat "$CONF/pid"), log $CONF/log.txt).

  Put files into:     $SYNC_FOLDER
  See the cloud:      bash scripts/run_local.sh cloud
                      (or curl $ORIGIN/_control/tree)
  Add a cloud file:   curl -X POST $ORIGIN/_control/seed -d '{"path": "/hello.txt", "content": "hi"}'
  Daemon status:      bash scripts/run_local.sh status     (errors: ... errors)
                      (or VOSTREL_NAS_ROOT=$ROOT $CTL status $USER_NAME get_status)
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
