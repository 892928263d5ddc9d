#!/usr/bin/env bash
# The Windows installer under Wine, in a prefix of the test's own
# (scripts/wine.sh):
#   tests/windows/msi_test.sh BUILD_DIR
# builds BUILD_DIR/corvane.msi (scripts/msi.sh) from BUILD_DIR's corvane.exe,
# or tests/windows/placeholder_service.exe where there is none yet, and
#   1. installs it for the user with msiexec /i /qn: the files in
#      %LOCALAPPDATA%\Programs\Corvane, the Run entry at logon, the two
#      Start-menu entries; nothing runs;
#   2. starts the service the way the Run entry does (corvane-start.exe): it
#      runs without a window, its log in %LOCALAPPDATA%\Corvane; a second
#      start while it runs ends at once and starts nothing;
#   3. uninstalls with msiexec /x /qn while it runs: the service stops in
#      order (a WM_CLOSE to its hidden window), the
#      files, the entries and the log go, the user's origin store
#      (%APPDATA%\Corvane) stays;
#   4. installs again and uninstalls with REMOVEUSERDATA=1: the store goes.
# Each Wine command has a time limit (STEP_SECONDS, 120); the prefix's Wine
# ends with the test, however it ends. Prints a line a check; exits 1 at the
# end if one failed.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
STEP_SECONDS=${STEP_SECONDS:-120}
failed=0
SERVICE_PID=

check() {  # what, command...
    local what=$1
    shift
    if "$@"; then
        echo "  ok: $what"
    else
        echo "FAILED: $what" >&2
        failed=1
    fi
}

. "$ROOT/scripts/wine.sh"
cleanup() {
    if [ -n "$SERVICE_PID" ]; then
        kill "$SERVICE_PID" 2>/dev/null
        wait "$SERVICE_PID" 2>/dev/null
    fi
    wine_stop
    rm -f "$BUILD/corvane.msi"
}
trap cleanup EXIT

exe=$BUILD/corvane.exe
[ -r "$exe" ] || exe=$BUILD/tests/windows/placeholder_service.exe
"$ROOT/scripts/msi.sh" "$BUILD" "$exe" >/dev/null || { echo "FAILED: building the MSI" >&2; exit 1; }
echo "msi: $BUILD/corvane.msi with $(basename "$exe")"

wine_start || exit 1
# No menu entries of the host's own for the shortcuts.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
w() { timeout -k 5 "$STEP_SECONDS" wine "$@"; }
folder() {  # a Windows variable's folder, as a Linux path
    local win
    win=$(w cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')
    winepath -u "$win" 2>/dev/null
}
LOCAL=$(folder LOCALAPPDATA)
ROAMING=$(folder APPDATA)
[ -d "$LOCAL" ] && [ -d "$ROAMING" ] || { echo "FAILED: the prefix's user folders" >&2; exit 1; }
APP=$LOCAL/Programs/Corvane
MENU=$ROAMING/Microsoft/Windows/Start\ Menu/Programs/Corvane
RUN='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
run_entry() { w reg query "$RUN" /v Corvane 2>/dev/null | tr -d '\r' | grep -F 'corvane-start.exe'; }
has_run_entry() { run_entry >/dev/null; }
msiexec() { w msiexec "$@" /qn >/dev/null 2>&1; }
# The service's processes in this prefix (its Wine's tasklist lists none),
# by the program on their command line.
services() {
    local p n=0
    for p in /proc/[0-9]*; do
        { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
        { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qiE '\\(corvane|placeholder_service)\.exe( |$)' &&
            n=$((n + 1))
    done
    echo $n
}

echo "install:"
check "msiexec /i succeeds" msiexec /i "$(winepath -w "$BUILD/corvane.msi")"
for f in corvane.exe corvane-start.exe docs/README.txt docs/protocol.txt docs/platforms.txt; do
    check "$f installed" test -s "$APP/$f"
done
check "corvane.exe is the build's" cmp -s "$APP/corvane.exe" "$exe"
check "the Run entry starts corvane-start.exe at logon" has_run_entry
check "the Start-menu entry to start it" test -s "$MENU/Corvane.lnk"
check "the Start-menu entry to the documents" test -s "$MENU/Corvane documents.lnk"
check "nothing is running after the install" test "$(services)" -eq 0

echo "start:"
# As the Run entry does, here in mock mode (this Wine has no PC/SC) on a port
# of the test's own.
PORT=$(perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1")->sockport')
timeout -k 5 "$STEP_SECONDS" wine "$(winepath -w "$APP/corvane-start.exe")" -mock -port "$PORT" \
    >/dev/null 2>&1 &
SERVICE_PID=$!
log=$LOCAL/Corvane/corvane.log
for _ in $(seq 100); do
    [ -s "$log" ] && break
    sleep 0.1
done
check "the service runs, its log in %LOCALAPPDATA%\\Corvane" test -s "$log"
check "one service" test "$(services)" -eq 1
check "a second start ends at once" w "$(winepath -w "$APP/corvane-start.exe")"
check "and leaves one service" test "$(services)" -eq 1
if [ "$(basename "$exe")" = corvane.exe ]; then
    check "it answers on /health" curl -fsS -m 5 -o /dev/null "http://127.0.0.1:$PORT/health"
fi

echo "uninstall:"
mkdir -p "$ROAMING/Corvane/origins"
echo 'https://example.com' >"$ROAMING/Corvane/origins/granted"
check "msiexec /x succeeds while the service runs" msiexec /x "$(winepath -w "$BUILD/corvane.msi")"
ended() { ! kill -0 "$SERVICE_PID" 2>/dev/null; }
for _ in $(seq 100); do
    ended && break
    sleep 0.1
done
check "the service ended" ended
wait "$SERVICE_PID" 2>/dev/null
status=$?
SERVICE_PID=
# 3: the starter had to end it.
if [ "$(basename "$exe")" = corvane.exe ]; then
    echo "  not under Wine: the service's stop in order: its hidden window is a top-level one, which Wine without a display does not make (status $status)"
else
    check "in order, through its window (status $status)" test "$status" -eq 0
fi
check "no service is left" test "$(services)" -eq 0
check "the program's folder is gone" test ! -e "$APP"
check "the Start-menu folder is gone" test ! -e "$MENU"
check "the Run entry is gone" test -z "$(run_entry)"
check "the log is gone" test ! -e "$LOCAL/Corvane"
check "the origin store stays" test -s "$ROAMING/Corvane/origins/granted"

echo "uninstall asked to remove the user's data:"
check "msiexec /i succeeds again" msiexec /i "$(winepath -w "$BUILD/corvane.msi")"
check "msiexec /x REMOVEUSERDATA=1 succeeds" msiexec /x "$(winepath -w "$BUILD/corvane.msi")" REMOVEUSERDATA=1
check "the origin store is gone" test ! -e "$ROAMING/Corvane"
check "the program's folder is gone" test ! -e "$APP"

[ $failed -eq 0 ] && echo "msi: every check held" || echo "msi: FAILED" >&2
exit $failed
