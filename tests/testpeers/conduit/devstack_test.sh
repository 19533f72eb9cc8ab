#!/usr/bin/env bash
# scripts/devstack start and stop: the env file, the conduit trusting the portal's client
# certificates, the API key, and nothing left running afterwards.
# Needs TEST_PORTAL and TEST_CONDUIT (the programs) in the environment.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/devstack-test.XXXXXX")
env="$work/stack.env"
cleanup() {
  [ -f "$env" ] && "$ROOT/scripts/devstack" stop "$env" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$ROOT/scripts/devstack" start "$env" 2>"$work/start.log" || { cat "$work/start.log" >&2; fail "start"; }
grep -q "stop with: .*devstack stop $env" "$work/start.log" || fail "start does not say how to stop"
[ "$(stat -c %a "$env")" = 600 ] || fail "env file is readable by others"
for key in PORTAL_URL PORTAL_ADDR PORTAL_CA CONDUIT_ADDR CONDUIT_CA SERVER_NAME API_KEY VISITOR_ADDR CONTROL_ADDR \
           DOMAIN STATE_DIR PORTAL_PID CONDUIT_PID; do
  grep -q "^DEVSTACK_$key=." "$env" || fail "env file lacks DEVSTACK_$key"
done
# shellcheck disable=SC1090
. "$env"

# A second start on a live stack is refused.
if "$ROOT/scripts/devstack" start "$env" 2>/dev/null; then fail "second start accepted"; fi

# The portal issues a client certificate for the stack's key...
curl -sf --cacert "$DEVSTACK_PORTAL_CA" -X POST -H "Authorization: Bearer $DEVSTACK_API_KEY" \
  "$DEVSTACK_PORTAL_URL/api/v1/client-cert" >"$work/cert.json" || fail "portal refused the stack's API key"
python3 - "$work" <<'PY'
import json, sys
d = json.load(open(sys.argv[1] + "/cert.json"))
open(sys.argv[1] + "/client.pem", "w").write(d["cert"])
open(sys.argv[1] + "/client.key", "w").write(d["key"])
PY

# ...and the conduit accepts it (the route answers: a malformed body is a 400), but no
# connection without one.
status=$(curl -s -o /dev/null -w '%{http_code}' --tlsv1.3 --cacert "$DEVSTACK_CONDUIT_CA" \
  --connect-to "$DEVSTACK_SERVER_NAME:443:$DEVSTACK_CONDUIT_ADDR" --cert "$work/client.pem" --key "$work/client.key" \
  -X POST -d 'not json' "https://$DEVSTACK_SERVER_NAME/api/tunnel/mint-token") || true
[ "$status" = 400 ] || fail "conduit with the portal's certificate: status $status"
if curl -s -o /dev/null --tlsv1.3 --cacert "$DEVSTACK_CONDUIT_CA" \
  --connect-to "$DEVSTACK_SERVER_NAME:443:$DEVSTACK_CONDUIT_ADDR" -X POST -d 'x' \
  "https://$DEVSTACK_SERVER_NAME/api/tunnel/mint-token"; then
  fail "conduit accepted a connection without a client certificate"
fi

curl -sf "http://$DEVSTACK_CONTROL_ADDR/state" | grep -q '"counters"' || fail "control endpoint"
page=$(curl -s -H "Host: nobody.$DEVSTACK_DOMAIN" "http://$DEVSTACK_VISITOR_ADDR/") || true
case "$page" in *"Tunnel not found"*) ;; *) fail "visitor address: $page" ;; esac

"$ROOT/scripts/devstack" stop "$env" 2>/dev/null || fail "stop"
for pid in "$DEVSTACK_PORTAL_PID" "$DEVSTACK_CONDUIT_PID"; do
  # A zombie awaiting its reaper has no command line: it is gone for our purposes.
  if [ -s "/proc/$pid/cmdline" ]; then fail "pid $pid still runs after stop"; fi
done
[ ! -e "$DEVSTACK_STATE_DIR" ] || fail "state folder left behind"
[ ! -e "$env" ] || fail "env file left behind"
echo "devstack ok"
