#!/usr/bin/env bash
# The service itself on real PC/SC under Windows: corvane.exe under Debian
# 13's Wine, whose winscard.dll reaches pcscd, with the vpcd readers and the
# probe's card in the first (scripts/windows-root.sh), driven from Linux by a
# desktop program's SCard calls over its WebSocket (scard_client.mjs):
#   tests/windows/service_pcsc_test.sh BUILD_DIR LINUX_BUILD_DIR
# BUILD_DIR holds corvane.exe, LINUX_BUILD_DIR the card (tests/windows/
# windows_card); clients/js's packages must be installed (npm ci). The
# service runs with -ephemeral, so that it ends once the client has gone.
# Exits 77 where windows-root.sh skips (not root, no Debian archive).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:?usage: $0 BUILD_DIR LINUX_BUILD_DIR}" && pwd)
LINUX=$(cd "${2:?usage: $0 BUILD_DIR LINUX_BUILD_DIR}" && pwd)
UP_SECONDS=${UP_SECONDS:-60}
SERVICE_PID=
cleanup() {
    if [ -n "$SERVICE_PID" ]; then
        kill "$SERVICE_PID" 2>/dev/null
        wait "$SERVICE_PID" 2>/dev/null
    fi
    rm -f "$LOG"
}
LOG=$(mktemp)
trap cleanup EXIT

PORT=$(perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1")->sockport')
RUN_SECONDS=120 "$ROOT/scripts/windows-root.sh" run -card "$LINUX/tests/windows/windows_card" \
    "$BUILD/corvane.exe" -ephemeral -port "$PORT" >"$LOG" 2>&1 &
SERVICE_PID=$!
up=
for _ in $(seq $((UP_SECONDS * 10))); do
    curl -fsS -m 2 -o /dev/null "http://127.0.0.1:$PORT/health" 2>/dev/null && { up=1; break; }
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$up" ]; then
    wait "$SERVICE_PID"
    rc=$?
    SERVICE_PID=
    cat "$LOG"
    [ $rc -eq 77 ] && exit 77
    echo "FAILED: corvane.exe did not answer on port $PORT within $UP_SECONDS s" >&2
    exit 1
fi
echo "corvane.exe under Wine 10 answers on port $PORT"
timeout -k 5 90 node "$ROOT/tests/windows/scard_client.mjs" "$PORT"
rc=$?
# Ephemeral: it ends with its last client.
wait "$SERVICE_PID"
service=$?
SERVICE_PID=
if [ $rc -ne 0 ] || [ $service -ne 0 ]; then
    echo "the service's run (status $service):" >&2
    sed 's/^/  /' "$LOG" >&2
    [ $rc -ne 0 ] || rc=1
fi
exit $rc
