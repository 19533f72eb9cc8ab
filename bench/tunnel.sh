#!/usr/bin/env bash
# Measures a fast local service on loopback, side by side in one run: direct, through
# `velmor http PORT` and the test conduit (a row per transport), through an `ssh -R`
# tunnel on a private sshd, and through a pair of stunnel relays (one TLS 1.3 hop with no
# multiplexing: the nearest limit a tunnel can approach). The service is nginx with a 1 KiB file (requests
# per second and p99 latency with wrk at 1 and 64 connections) and a 1 GiB file (MB/s of
# one download). Then the resident memory of velmor holding idle visitor
# connections open through its tunnel (the ssh client's alongside), and the CPU time that
# velmor and the ssh client spend per MB and per request (utime + stime from /proc). Every
# figure is printed as it is measured, with its ratio to direct, and a table closes the run.
#
#   bench/tunnel.sh [--transport NAME]... [--duration S] [--repeat N] [--idle N]
#                   [--nginx-workers N] [--profile DIR] [--no-build]
#
#   --transport NAME   a tunnel row for that transport (repeatable; "h2 sse" also works);
#                      default: upgrade
#   --duration S       seconds per wrk run (default 10)
#   --repeat N         measure every figure N times, the paths taking turns, and report the
#                      median (default 1)
#   --idle N           idle visitor connections for the memory figure (default 1000)
#   --nginx-workers N  nginx worker processes (default 1: one process, like a dev server)
#   --profile DIR      record velmor with perf (call graphs) during each tunnel row's
#                      64-connection and bulk runs, into DIR/TRANSPORT-c64.data and -bulk.data
#   --no-build         use the programs already built in BUILD_DIR, install nothing
#
# Environment: BUILD_DIR (default build). Tools come from Debian (nginx, wrk,
# openssh-server, openssh-client, stunnel4, openssl) through scripts/setup; the programs through scripts/build.
# Everything runs as the current user (root or not) on 127.0.0.1, in a temporary folder
# that is removed on exit with every process started here.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac

transports=()
duration=10
repeat=1
idle=1000
nginx_workers=1
build=1
profile_dir=""

say() { printf '%s\n' "$*"; }
note() { printf 'bench: %s\n' "$*" >&2; }
die() { printf 'bench: error: %s\n' "$*" >&2; exit 1; }
usage() {
  sed -n '/^#   bench/,/^#   --no-build/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
positive() { [[ "$2" =~ ^[1-9][0-9]*$ ]] || die "$1 needs a positive whole number, not \"$2\""; }

while [ $# -gt 0 ]; do
  case "$1" in
    --transport) [ $# -ge 2 ] || usage; read -r -a more <<<"$2"; transports+=("${more[@]}"); shift 2 ;;
    --transport=*) read -r -a more <<<"${1#*=}"; transports+=("${more[@]}"); shift ;;
    --duration) [ $# -ge 2 ] || usage; positive "$1" "$2"; duration=$2; shift 2 ;;
    --repeat) [ $# -ge 2 ] || usage; positive "$1" "$2"; repeat=$2; shift 2 ;;
    --idle) [ $# -ge 2 ] || usage; positive "$1" "$2"; idle=$2; shift 2 ;;
    --nginx-workers) [ $# -ge 2 ] || usage; positive "$1" "$2"; nginx_workers=$2; shift 2 ;;
    --profile) [ $# -ge 2 ] || usage; profile_dir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage ;;
    *) note "unknown argument: $1"; usage ;;
  esac
done
[ ${#transports[@]} -gt 0 ] || transports=(upgrade)
if [ -n "$profile_dir" ]; then
  command -v perf >/dev/null || die "perf is missing (Debian's linux-perf)"
  mkdir -p "$profile_dir"
  profile_dir=$(cd "$profile_dir" && pwd)
fi

# --- tools and programs ------------------------------------------------------------------
if [ "$build" = 1 ]; then
  SETUP_EXTRA="nginx wrk openssh-server openssh-client stunnel4 openssl" scripts/setup >/dev/null
  note "building into $BUILD_DIR"
  BUILD_DIR="$BUILD_DIR" scripts/build >/dev/null
fi
PATH="$PATH:/usr/sbin:/sbin"
for tool in nginx wrk ssh ssh-keygen stunnel4 openssl python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (run without --no-build to install it)"
done
SSHD=/usr/sbin/sshd  # sshd re-executes itself and wants an absolute path
[ -x "$SSHD" ] || die "$SSHD is missing (run without --no-build to install it)"
VELMOR="$BUILD_DIR/bin/rivirivevi"
[ -x "$VELMOR" ] || die "no velmor at $VELMOR"
for prog in testpeers/portal/test_portal testpeers/conduit/test_conduit; do
  [ -x "$BUILD_DIR/$prog" ] || die "no $(basename "$prog") at $BUILD_DIR/$prog"
done

# Each idle visitor costs descriptors in the holder, the conduit and velmor.
need_fds=$((idle * 3 + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need_fds" ]; then
  ulimit -n "$need_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fi

# --- clean-up ------------------------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench.XXXXXX")
chmod 711 "$work"  # nginx workers run as another user when started by root
pids=()          # our processes, signalled in reverse order
groups=()        # process groups of ours (sshd and its per-connection children)
envfile="$work/devstack.env"
made_privsep=""
cleanup() {
  local status=$? i
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -f "$envfile" ] && BUILD_DIR="$BUILD_DIR" scripts/devstack stop "$envfile" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log "$work"/stack/*.log; do
      [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 15 "$log" >&2; }
    done
  fi
  [ -n "$made_privsep" ] && rmdir "$made_privsep" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=(${keep[@]+"${keep[@]}"})
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits until 127.0.0.1:port accepts, while pid lives.
wait_port() {
  local port=$1 pid=$2 name=$3 i
  for i in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || die "$name ended before it listened on $port (log in $work)"
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
      "$port" 2>/dev/null && return 0
    sleep 0.05
  done
  die "$name did not listen on $port within 10 s"
}

# --- the local service -------------------------------------------------------------------
site="$work/site"
mkdir -p "$site" "$work/nginx" "$work/home"
chmod 755 "$site"
head -c 1024 /dev/urandom >"$site/1k"
# A sparse file: nothing crosses a compressing link, so zeros cost what any bytes cost.
truncate -s 1G "$site/1g"
chmod 644 "$site/1k" "$site/1g"
BIG_BYTES=$((1 << 30))

nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $nginx_workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx.log warn;
events { worker_connections $((idle * 2 + 1024)); }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  # Connections stay open for the whole run: the rates measure requests, not reconnects.
  keepalive_requests 10000000;
  keepalive_timeout 600s;
  types { application/octet-stream 1k 1g; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' >"$work/nginx.log" 2>&1 &
pids+=($!)
wait_port "$nginx_port" "$!" nginx
# The first read of the big file fills the page cache and runs several times slower than
# the rest: warm it now, so that no row (direct comes first) pays for it.
cat "$site/1g" >/dev/null

# --- the ssh -R peer ---------------------------------------------------------------------
user=$(id -un)
ssh_dir="$work/ssh"
mkdir -p "$ssh_dir"
chmod 700 "$ssh_dir"
ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$ssh_dir/host_key"
ssh-keygen -q -t ed25519 -N '' -C bench-user -f "$ssh_dir/user_key"
cp "$ssh_dir/user_key.pub" "$ssh_dir/authorized_keys"
sshd_port=$(free_port)
cat >"$ssh_dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$sshd_port
HostKey $ssh_dir/host_key
PidFile $ssh_dir/sshd.pid
AuthorizedKeysFile $ssh_dir/authorized_keys
AllowUsers $user
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding remote
X11Forwarding no
PrintMotd no
LogLevel ERROR
EOF
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  # The privilege-separation folder that Debian's sshd expects when started by root.
  mkdir -m 755 /run/sshd && made_privsep=/run/sshd
fi
setsid "$SSHD" -D -e -f "$ssh_dir/sshd_config" >"$work/sshd.log" 2>&1 </dev/null &
pids+=($!)
groups+=($!)
wait_port "$sshd_port" "$!" sshd

ssh_port=$(free_port)
# With a terminal session both ends count the connection as interactive and set
# TCP_NODELAY on it; a bare -N forward leaves Nagle's algorithm on, which holds each small
# reply until the peer's delayed acknowledgement (about 40 ms at 1 connection, and a fifth
# of the request rate at 64). Users forwarding a web service from a shell get the fast form.
HOME="$work/home" ssh -F /dev/null -tt -i "$ssh_dir/user_key" -p "$sshd_port" \
  -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile="$ssh_dir/known_hosts" -o GlobalKnownHostsFile=/dev/null \
  -o ExitOnForwardFailure=yes -o LogLevel=ERROR \
  -R "127.0.0.1:$ssh_port:127.0.0.1:$nginx_port" "$user@127.0.0.1" "exec sleep 2147483647" \
  >"$work/ssh.log" 2>&1 </dev/null &
ssh_pid=$!
pids+=("$ssh_pid")
wait_port "$ssh_port" "$ssh_pid" "ssh -R"

# --- the stunnel pair ---------------------------------------------------------------------
# client relay (visitors) -> TLS 1.3 -> server relay -> nginx. TCP_NODELAY on every socket,
# as anyone tuning a relay for request rates would set it.
tls_dir="$work/stunnel"
mkdir -p "$tls_dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$tls_dir/key.pem" -out "$tls_dir/cert.pem" 2>"$work/openssl.log"
stunnel_mid=$(free_port)
stunnel_port=$(free_port)
cat >"$tls_dir/server.conf" <<EOF
foreground = yes
pid =
debug = 3
socket = l:TCP_NODELAY=1
socket = r:TCP_NODELAY=1
[relay]
accept = 127.0.0.1:$stunnel_mid
connect = 127.0.0.1:$nginx_port
cert = $tls_dir/cert.pem
key = $tls_dir/key.pem
sslVersionMin = TLSv1.3
EOF
cat >"$tls_dir/client.conf" <<EOF
foreground = yes
pid =
debug = 3
socket = l:TCP_NODELAY=1
socket = r:TCP_NODELAY=1
[relay]
client = yes
accept = 127.0.0.1:$stunnel_port
connect = 127.0.0.1:$stunnel_mid
CAfile = $tls_dir/cert.pem
verifyPeer = yes
sslVersionMin = TLSv1.3
EOF
stunnel4 "$tls_dir/server.conf" >"$work/stunnel-server.log" 2>&1 </dev/null &
pids+=($!)
wait_port "$stunnel_mid" "$!" "stunnel (server)"
stunnel4 "$tls_dir/client.conf" >"$work/stunnel-client.log" 2>&1 </dev/null &
stunnel_pid=$!
pids+=("$stunnel_pid")
wait_port "$stunnel_port" "$stunnel_pid" "stunnel (client)"

# --- the dev stack and the tunnels -------------------------------------------------------
BUILD_DIR="$BUILD_DIR" DEVSTACK_STATE_DIR="$work/stack" scripts/devstack start "$envfile" 2>"$work/devstack.log" \
  || die "the dev stack did not start (log: $work/devstack.log)"
# shellcheck disable=SC1090
. "$envfile"
visitor_port=${DEVSTACK_VISITOR_ADDR##*:}

velmor_pid=""
velmor_host=""
# Starts velmor over transport $1 and waits until it is online; false when it is not.
start_tunnel() {
  local transport=$1 out="$work/velmor-$1.out" fifo="$work/velmor-$1.fifo" i
  rm -f "$out" "$fifo"
  mkfifo "$fifo"
  # A reader like the app's: it keeps the first lines and drains the rest of the events.
  python3 -c '
import os, sys
out, lines = open(sys.argv[1], "wb", buffering=0), 0
while True:
    data = os.read(0, 1 << 16)
    if not data:
        break
    if lines < 50:
        out.write(data)
        lines += data.count(b"\n")
' "$out" <"$fifo" &
  pids+=($!)
  env -u VELMOR_PASSWORD -u VELMOR_DOMAIN -u VELMOR_API_KEY HOME="$work/home" SSL_CERT_FILE="$DEVSTACK_PORTAL_CA" \
    "$VELMOR" http "$nginx_port" --conduit "$DEVSTACK_CONDUIT_ADDR" --cacert "$DEVSTACK_CONDUIT_CA" \
    --server-name "$DEVSTACK_SERVER_NAME" --api-key "$DEVSTACK_API_KEY" --portal-url "$DEVSTACK_PORTAL_URL" \
    --transport "$transport" --json >"$fifo" 2>"$work/velmor-$transport.log" </dev/null &
  velmor_pid=$!
  pids+=("$velmor_pid")
  velmor_host=""
  for i in $(seq 1 300); do
    if ! kill -0 "$velmor_pid" 2>/dev/null; then
      note "velmor --transport $transport ended before it was online:"
      tail -n 5 "$out" "$work/velmor-$transport.log" >&2 2>/dev/null || true
      wait "$velmor_pid" 2>/dev/null || true
      forget_pid "$velmor_pid"
      velmor_pid=""
      return 1
    fi
    velmor_host=$(python3 - "$out" <<'EOF' 2>/dev/null || true
import json, sys
for line in open(sys.argv[1]):
    ev = json.loads(line)
    if ev.get("event") == "status" and ev.get("state") == "online":
        print(ev["hostname"])
        break
EOF
)
    [ -n "$velmor_host" ] && return 0
    sleep 0.1
  done
  note "velmor --transport $transport was not online within 30 s"
  stop_tunnel
  return 1
}

stop_tunnel() {
  [ -n "$velmor_pid" ] || return 0
  kill -INT "$velmor_pid" 2>/dev/null || true
  wait "$velmor_pid" 2>/dev/null || true
  forget_pid "$velmor_pid"
  velmor_pid=""
}

# --- measurements ------------------------------------------------------------------------
# Paths: "direct", "ssh", "tunnel:NAME". Each resolves to a port and a Host header.
path_port() {
  case "$1" in
    direct) echo "$nginx_port" ;;
    ssh) echo "$ssh_port" ;;
    stunnel) echo "$stunnel_port" ;;
    tunnel:*) echo "$visitor_port" ;;
  esac
}
path_host() {
  case "$1" in
    tunnel:*) echo "$velmor_host" ;;
    *) echo "127.0.0.1:$(path_port "$1")" ;;
  esac
}
path_label() {
  case "$1" in
    direct) echo "direct" ;;
    ssh) echo "ssh -R" ;;
    stunnel) echo "stunnel pair" ;;
    tunnel:*) echo "velmor ${1#tunnel:}" ;;
  esac
}

# The client-side process whose CPU time a path costs the user: velmor for a tunnel, the
# ssh client for ssh -R, the client relay for the stunnel pair; none for direct.
path_pid() {
  case "$1" in
    ssh) echo "$ssh_pid" ;;
    stunnel) echo "$stunnel_pid" ;;
    tunnel:*) echo "$velmor_pid" ;;
    *) echo "" ;;
  esac
}
# CPU time (utime + stime) of process $1 in milliseconds; 0 without a process.
cpu_ms() {
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] || { echo 0; return; }
  # Fields after the command name, which may hold blanks: state is $1, utime $12, stime $13.
  sed 's/^.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f\n", ($12 + $13) * 1000 / hz }'
}

# wrk at $2 connections against path $1; prints "REQ_PER_S P99_MS ERRORS REQUESTS".
measure_wrk() {
  local path=$1 conns=$2 threads=1 out
  [ "$conns" -ge 4 ] && threads=4
  out=$(wrk -t "$threads" -c "$conns" -d "${duration}s" --latency -H "Host: $(path_host "$path")" \
    "http://127.0.0.1:$(path_port "$path")/1k" 2>&1) || { echo "0 0 wrk-failed 0"; return; }
  awk '
    /requests in/ { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { v = $2; ms = v + 0
      if (v ~ /us$/) ms /= 1000; else if (v ~ /ms$/) ms += 0; else if (v ~ /m$/) ms *= 60000; else if (v ~ /s$/) ms *= 1000
      p99 = ms }
    /Socket errors:/ { gsub(/,/, ""); e = $4 + $6 + $8 + $10; if (e > 0) err = err "socket-errors:" e }
    /Non-2xx or 3xx responses:/ { err = err "non-2xx:" $5 }
    END { printf "%s %s %s %s\n", rps + 0, p99 + 0, err == "" ? "-" : err, n + 0 }' <<<"$out"
}

# One download of the 1 GiB file through path $1; prints "MB_PER_S ERRORS" (MB = 10^6 bytes).
measure_bulk() {
  local path=$1 out code size speed
  out=$(timeout 300 python3 "$work/download.py" "$(path_port "$path")" "$(path_host "$path")" /1g 2>/dev/null) || true
  read -r code size speed <<<"${out:-0 0 0}"
  if [ "$code" != 200 ] || [ "$size" != "$BIG_BYTES" ]; then
    echo "0 status:$code,bytes:$size"
    return
  fi
  awk -v s="$speed" 'BEGIN { printf "%.0f -\n", s / 1e6 }'
}

# The downloader: one GET, the body read into a 1 MiB buffer and dropped. curl's 16 KiB
# reads would hold the direct figure well below what the paths can carry here.
cat >"$work/download.py" <<'EOF'
import socket, sys, time
port, host, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), 30)
s.settimeout(120)
start = time.monotonic()
s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
view = memoryview(bytearray(1 << 20))
head = b""
while b"\r\n\r\n" not in head:
    n = s.recv_into(view)
    if n == 0:
        sys.exit("connection closed inside the header")
    head += bytes(view[:n])
head, _, rest = head.partition(b"\r\n\r\n")
status = int(head.split(b" ", 2)[1])
length = -1
for line in head.split(b"\r\n")[1:]:
    name, _, value = line.partition(b":")
    if name.strip().lower() == b"content-length":
        length = int(value)
got = len(rest)
while got < length:
    n = s.recv_into(view)
    if n == 0:
        break
    got += n
print(status, got, "%.0f" % (got / (time.monotonic() - start)))
EOF

median() { tr ' ' '\n' | awk NF | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a > 0) printf "%.2fx", a / b; else print "-" }'; }

declare -A result   # result[path,metric] = median
declare -A samples  # samples[path,metric] = "v1 v2 ..."
declare -A errors   # errors[path] = notes

record() {  # path metric value err
  samples[$1,$2]="${samples[$1,$2]:-} $3"
  [ "$4" = "-" ] || errors[$1]="${errors[$1]:-} $2:$4"
}

report_figure() {  # path metric unit
  local v=${result[$1,$2]} d=${result[direct,$2]:-0}
  if [ "$1" = direct ]; then
    say "  $(printf '%-16s %-10s %10s %s' "$(path_label "$1")" "$2" "$v" "$3")"
  else
    say "  $(printf '%-16s %-10s %10s %-5s %s of direct' "$(path_label "$1")" "$2" "$v" "$3" "$(ratio "$v" "$d")")"
  fi
}

# Runs every measurement over the paths $@, the paths taking turns at each one, so the
# figures compared are taken close together on a machine whose load changes.
measure_all() {
  local round fn path
  for round in $(seq 1 "$repeat"); do
    for fn in measure_c1 measure_c64 measure_big; do
      for path in "$@"; do with_path "$path" "$fn"; done
    done
  done
}

# With --profile: perf records the client of tunnel path $1 while the run named $2 goes;
# profile_stop ends it.
profile_pid=""
profile_start() {
  profile_pid=""
  [ -n "$profile_dir" ] && [[ "$1" == tunnel:* ]] || return 0
  perf record -q -g -p "$(path_pid "$1")" -o "$profile_dir/${1#tunnel:}-$2.data" >/dev/null 2>&1 &
  profile_pid=$!
  sleep 0.3
}
profile_stop() {
  [ -n "$profile_pid" ] || return 0
  kill -INT "$profile_pid" 2>/dev/null || true
  wait "$profile_pid" 2>/dev/null || true
  profile_pid=""
}

measure_c1() {
  local rps p99 err n
  read -r rps p99 err n <<<"$(measure_wrk "$1" 1)"
  record "$1" rps_c1 "$rps" "$err"
  record "$1" p99_c1 "$p99" "-"
}
measure_c64() {
  local rps p99 err n pid cpu0 cpu1
  pid=$(path_pid "$1")
  profile_start "$1" c64
  cpu0=$(cpu_ms "$pid")
  read -r rps p99 err n <<<"$(measure_wrk "$1" 64)"
  cpu1=$(cpu_ms "$pid")
  profile_stop
  record "$1" rps_c64 "$rps" "$err"
  record "$1" p99_c64 "$p99" "-"
  # CPU per request in microseconds, from the 64-connection run.
  [ -z "$pid" ] || record "$1" cpu_req "$(awk -v c="$((cpu1 - cpu0))" -v n="$n" 'BEGIN { if (n > 0) printf "%.1f", c * 1000 / n; else print 0 }')" "-"
}
measure_big() {
  local mbs err pid cpu0 cpu1
  pid=$(path_pid "$1")
  profile_start "$1" bulk
  cpu0=$(cpu_ms "$pid")
  read -r mbs err <<<"$(measure_bulk "$1")"
  cpu1=$(cpu_ms "$pid")
  profile_stop
  record "$1" bulk "$mbs" "$err"
  # CPU per MB carried (10^6 bytes) in milliseconds.
  [ -z "$pid" ] || record "$1" cpu_mb "$(awk -v c="$((cpu1 - cpu0))" -v b="$BIG_BYTES" 'BEGIN { printf "%.2f", c / (b / 1e6) }')" "-"
}

# Tunnel paths need their velmor running; only one runs at a time, so each turn of a
# tunnel path starts and stops its own.
with_path() {
  local path=$1 fn=$2
  case "$path" in
    tunnel:*)
      [ "${tunnel_ok[$path]:-1}" = 1 ] || return 0
      if [ "$current_tunnel" != "$path" ]; then
        stop_tunnel
        current_tunnel=""
        if ! start_tunnel "${path#tunnel:}"; then
          tunnel_ok[$path]=0
          errors[$path]="${errors[$path]:-} not-online"
          return 0
        fi
        current_tunnel=$path
      fi
      ;;
  esac
  "$fn" "$path"
}
declare -A tunnel_ok
current_tunnel=""

# Memory: idle visitor connections, each after one request and its response, held open
# by a helper: PORT HOST COUNT READYFILE.
cat >"$work/hold_idle.py" <<'EOF'
import signal, socket, sys, time
port, host, count, ready = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
req = ("GET /1k HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), 10)
    s.sendall(req)
    socks.append(s)
for s in socks:
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed before the response")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed inside the response")
        body += chunk
open(ready, "w").write("ready\n")
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
time.sleep(600)  # the bench ends it long before
EOF

proc_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# One round of $idle connections to port $2 (Host $3) held open, then closed: sets
# round_with and round_threads (VmRSS in KiB and threads of process $1 with them open) and
# round_after (VmRSS a few seconds after they closed); false when they could not all open.
hold_round() {
  local pid=$1 port=$2 host=$3 ready="$work/idle.ready" holder i ok=0
  rm -f "$ready"
  round_with=0
  round_threads=0
  python3 "$work/hold_idle.py" "$port" "$host" "$idle" "$ready" >/dev/null 2>"$work/idle.log" </dev/null &
  holder=$!
  pids+=("$holder")
  for i in $(seq 1 1200); do
    [ -f "$ready" ] && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.05
  done
  if [ -f "$ready" ]; then
    sleep 1  # let the last streams settle
    round_with=$(proc_field "$pid" VmRSS)
    round_threads=$(proc_field "$pid" Threads)
    ok=1
  else
    note "the idle connections could not all be opened: $(tail -n 1 "$work/idle.log" 2>/dev/null)"
  fi
  kill -TERM "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  forget_pid "$holder"
  sleep 3  # the streams of the closed connections wind down
  round_after=$(proc_field "$pid" VmRSS)
  [ "$ok" = 1 ]
}

# Sets idle_before, idle_with, idle_after (VmRSS in KiB, before, with the idle connections
# to port $2 (Host $3) held open, and a few seconds after they closed), idle_again (after a
# second such round: what the first left that a second does not reuse shows as growth) and
# idle_threads0, idle_threads (threads before and with them) of process $1.
measure_idle() {
  local pid=$1 port=$2 host=$3
  sleep 0.5
  idle_before=$(proc_field "$pid" VmRSS)
  idle_threads0=$(proc_field "$pid" Threads)
  idle_again=0
  local ok=0
  hold_round "$pid" "$port" "$host" && ok=1
  idle_with=$round_with idle_threads=$round_threads idle_after=$round_after
  if [ "$ok" = 1 ] && hold_round "$pid" "$port" "$host"; then idle_again=$round_after; fi
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
per_conn() { awk -v a="$1" -v b="$2" -v n="$idle" 'BEGIN { if (b > 0) printf "%.0f", (b - a) / n; else print "-" }'; }
threads_per_conn() { awk -v a="$1" -v b="$2" -v n="$idle" 'BEGIN { if (b > 0) printf "%.2f", (b - a) / n; else print "-" }'; }

# --- the run -------------------------------------------------------------------------------
paths=(direct ssh stunnel)
for t in "${transports[@]}"; do paths+=("tunnel:$t"); done

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
say "bench/tunnel: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $load_start at start"
say "  nginx $(nginx -v 2>&1 | sed 's/.*\///') with $nginx_workers worker(s), wrk ${duration}s per run (1 thread at 1 connection, 4 at 64),"
say "  one download of the 1 GiB file; each figure the median of $repeat; velmor with --json, stdout read by a pipe"
say ""

# Memory first, on fresh processes: the heap the load leaves behind would blur it.
declare -A mem
say "memory with $idle idle visitor connections:"
for t in "${transports[@]}"; do
  if start_tunnel "$t"; then
    measure_idle "$velmor_pid" "$visitor_port" "$velmor_host"
    mem[tunnel:$t]="$idle_before $idle_with $idle_threads $idle_after $idle_threads0 $idle_again"
    say "  $(printf '%-16s VmRSS %s MiB idle, %s MiB with %d open (%s KiB, %s threads each; %s threads), %s MiB after they closed, %s after a second round' \
      "velmor $t" "$(mib "$idle_before")" "$(mib "$idle_with")" "$idle" "$(per_conn "$idle_before" "$idle_with")" \
      "$(threads_per_conn "$idle_threads0" "$idle_threads")" "$idle_threads" "$(mib "$idle_after")" "$(mib "$idle_again")")"
    stop_tunnel
  else
    tunnel_ok[tunnel:$t]=0
    errors[tunnel:$t]=" not-online"
  fi
done
measure_idle "$ssh_pid" "$ssh_port" "127.0.0.1:$ssh_port"
mem[ssh]="$idle_before $idle_with $idle_threads $idle_after $idle_threads0 $idle_again"
say "  $(printf '%-16s VmRSS %s MiB idle, %s MiB with %d open (%s KiB each)' \
  "ssh -R (client)" "$(mib "$idle_before")" "$(mib "$idle_with")" "$idle" "$(per_conn "$idle_before" "$idle_with")")"
say ""

measure_all "${paths[@]}"
stop_tunnel

for path in "${paths[@]}"; do
  for metric in rps_c1 p99_c1 rps_c64 p99_c64 bulk cpu_mb cpu_req; do
    result[$path,$metric]=$(median <<<"${samples[$path,$metric]:-}")
  done
done

say "figures (ratio to direct):"
for path in "${paths[@]}"; do
  report_figure "$path" rps_c1 "req/s"
  report_figure "$path" p99_c1 "ms"
  report_figure "$path" rps_c64 "req/s"
  report_figure "$path" p99_c64 "ms"
  report_figure "$path" bulk "MB/s"
  [ -z "${samples[$path,cpu_mb]:-}" ] || say "  $(printf '%-16s %-10s %10s %s' "$(path_label "$path")" cpu "${result[$path,cpu_mb]} ms/MB" "${result[$path,cpu_req]} us/request")"
  [ -z "${errors[$path]:-}" ] || say "  $(path_label "$path"): problems:${errors[$path]}"
done
say ""

load_end=$(cut -d' ' -f1-3 /proc/loadavg)
cell() {  # path metric format
  local v=${result[$1,$2]:-0}
  if [ "$1" = direct ]; then printf "$3" "$v"; else printf "$3 %5s" "$v" "$(ratio "$v" "${result[direct,$2]:-0}")"; fi
}
cpu_cell() {  # path metric
  if [ -n "${samples[$1,$2]:-}" ]; then printf '%8s' "${result[$1,$2]}"; else printf '%8s' -; fi
}
printf '%-15s %-20s %-18s %-20s %-18s %-18s %-9s %-9s\n' path "req/s c1" "p99 ms c1" "req/s c64" "p99 ms c64" "MB/s 1 GiB" "ms/MB" "us/req"
for path in "${paths[@]}"; do
  printf '%-15s %-20s %-18s %-20s %-18s %-18s %-9s %-9s\n' "$(path_label "$path")" \
    "$(cell "$path" rps_c1 %8.0f)" "$(cell "$path" p99_c1 %7.3f)" "$(cell "$path" rps_c64 %8.0f)" \
    "$(cell "$path" p99_c64 %7.3f)" "$(cell "$path" bulk %6.0f)" "$(cpu_cell "$path" cpu_mb)" "$(cpu_cell "$path" cpu_req)"
done
say "(ms/MB and us/req: CPU time of the client-side process: velmor, the ssh client, the client relay)"
for path in "${paths[@]}"; do
  [ -n "${mem[$path]:-}" ] || continue
  read -r before with threads after threads0 again <<<"${mem[$path]}"
  printf '%-15s VmRSS %s MiB idle, %s MiB with %d idle visitors (%s KiB, %s threads each), %s MiB after, %s after a second round\n' \
    "$(path_label "$path")" "$(mib "$before")" "$(mib "$with")" "$idle" "$(per_conn "$before" "$with")" \
    "$(threads_per_conn "$threads0" "$threads")" "$(mib "$after")" "$(mib "$again")"
done
say "load $load_start at start, $load_end at end"
