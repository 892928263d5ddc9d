#!/usr/bin/env bash
# The package's systemd user units, as a workstation runs them.
#   exposure: systemd-analyze scores corvane.service's sandbox, offline as a
#     user unit, at 2.5 or better;
#   and, run for real by a user manager of our own (the unprivileged user
#   nobody's) inside the mount namespace of our own pcscd (scripts/pcscd.sh,
#   with the vpcd readers), on a free port:
#   started on demand: a first connection starts the sandboxed service, which
#     answers /health and a ListReaders with our readers over /ws on both
#     addresses, and exits with success when its client leaves;
#   sandbox in force: the running service has the sandbox the unit asks for;
#   seven starts in ten seconds: a page reconnecting that fast leaves the
#     socket listening, and the next client is served;
#   a start that fails: while pcscd cannot be reached, a waiting client makes
#     the service start again every 2 s or so, not at once, the socket stays,
#     and that client is served once pcscd can be reached again.
# The user manager needs root to be set up, and a machine whose init is not
# systemd (there, a user manager of our own would be a second one for the
# same cgroups: use systemctl --user on the workstation's own).
#
# Usage: tests/packaging/units.sh [UNIT_DIR [BINARY]]
# By default the installed units (/usr/lib/systemd/user) and the binary their
# ExecStart names; with UNIT_DIR (packaging/, say) those units, and with
# BINARY that binary in their ExecStart.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
UNIT_DIR=${1:-}
BINARY=${2:-}
UNITS=${UNIT_DIR:-/usr/lib/systemd/user}
USER_ID=$(id -u nobody 2>/dev/null || echo 65534)
CLIENT=(perl "$HERE/client.pl")
passed=0 failed=0 skipped=0

check() {  # name, then a command that succeeds when the case holds
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name" >&2
    fi
}
note() { echo "  $*"; }

# --- exposure
exposure() {
    local rt out rc
    rt=$(mktemp -d)
    out=$(XDG_RUNTIME_DIR=$rt systemd-analyze security --user --offline=yes --threshold=25 \
        "$UNITS/corvane.service" 2>&1)
    rc=$?
    rm -rf "$rt"
    note "$(grep 'Overall exposure level' <<<"$out")"
    [ $rc -eq 0 ] || { grep '✗' <<<"$out" >&2; return 1; }
}
check "exposure of corvane.service at most 2.5" exposure

# --- the units run for real
W=
MGR=
WAITING=
CGROUPS=()
. "$ROOT/scripts/pcscd.sh"

cleanup() {
    [ -n "$WAITING" ] && kill "$WAITING" 2>/dev/null
    if [ -n "$MGR" ]; then
        # The manager stops its units as it exits.
        kill "$MGR" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$MGR" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$MGR" 2>/dev/null
        wait "$MGR" 2>/dev/null
    fi
    local cg
    for cg in "${CGROUPS[@]}"; do
        # Whatever of ours is left there (only the manager's units can be).
        [ -f "$cg/cgroup.kill" ] && echo 1 >"$cg/cgroup.kill" 2>/dev/null
        for _ in $(seq 50); do find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null; [ -d "$cg" ] || break; sleep 0.1; done
    done
    pcscd_stop
    [ -n "$W" ] && rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Why the units cannot be run here, or nothing.
cannot_run() {
    [ "$(id -u)" -eq 0 ] || { echo "needs root"; return; }
    local tool
    for tool in /usr/lib/systemd/systemd /usr/bin/systemctl /usr/bin/setpriv /usr/bin/nsenter /usr/bin/unshare /usr/bin/perl; do
        [ -x "$tool" ] || { echo "needs $tool"; return; }
    done
}

# The cgroup hierarchies systemd keeps its processes in, at our own place.
cgroup_places() {
    local path
    if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
        path=$(sed -n 's/^0:://p' /proc/self/cgroup)
        echo "/sys/fs/cgroup${path%/}"
        return
    fi
    if [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
        path=$(sed -n 's/^0:://p' /proc/self/cgroup)
        echo "/sys/fs/cgroup/unified${path%/}"
    fi
    path=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
    [ -d /sys/fs/cgroup/systemd ] && echo "/sys/fs/cgroup/systemd${path%/}"
}

# A port free on both loopback addresses.
free_port() {
    perl -MIO::Socket::IP -e '
        for (1 .. 200) {
            my $p = 20000 + int rand 40000;
            my $a = IO::Socket::IP->new(LocalHost => "127.0.0.1", LocalPort => $p, Listen => 1) or next;
            my $b = IO::Socket::IP->new(LocalHost => "::1", LocalPort => $p, Listen => 1) or next;
            print $p; exit 0;
        }
        exit 1'
}

uctl() {
    nsenter -t "$MGR" -m -- setpriv --reuid="$USER_ID" --regid="$USER_ID" --clear-groups -- \
        env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="/run/user/$USER_ID" systemctl --user "$@"
}
prop() { uctl show -p "$2" --value "$1"; }   # unit, property
wait_state() {  # unit, state, seconds
    local until=$((SECONDS + $3))
    while [ $SECONDS -le $until ]; do
        [ "$(prop "$1" ActiveState)" = "$2" ] && return 0
        sleep 0.05
    done
    echo "$1 is $(prop "$1" ActiveState) (result $(prop "$1" Result)), not $2" >&2
    return 1
}
log_count() { grep -c "$1" "$W/log/service.log"; }
readers_listed() {  # answer of ListReaders
    [[ $1 == *'"name":"Virtual PCD 00 00"'* && $1 == *'"name":"Virtual PCD 00 01"'* ]] ||
        { echo "ListReaders answered: $1" >&2; return 1; }
}

start_manager() {
    W=$(mktemp -d)
    chmod 0755 "$W"
    mkdir -p "$W/pcscd" "$W/hold" "$W/home" "$W/log" "$W/config/systemd/user/corvane.socket.d" \
        "$W/config/systemd/user/corvane.service.d"
    pcscd_start "$W/pcscd" || { WHY="cannot start our pcscd (needs pcscd and vsmartcard-vpcd)"; return 1; }
    PORT=$(free_port) || { WHY="no free port"; return 1; }
    local units=$W/config/systemd/user
    if [ -n "$UNIT_DIR" ]; then
        cp "$UNIT_DIR/corvane.socket" "$UNIT_DIR/corvane.service" "$units/"
    fi
    printf '[Socket]\nListenStream=\nListenStream=127.0.0.1:%s\nListenStream=[::1]:%s\n' "$PORT" "$PORT" \
        >"$units/corvane.socket.d/port.conf"
    # No journal here: the service's log goes to a file of ours.
    printf '[Service]\nStandardOutput=append:%s\nStandardError=inherit\n' "$W/log/service.log" \
        >"$units/corvane.service.d/log.conf"
    if [ -n "$BINARY" ]; then
        printf '[Service]\nExecStart=\nExecStart=%s -ephemeral\n' "$(realpath "$BINARY")" \
            >"$units/corvane.service.d/binary.conf"
    fi
    : >"$W/log/service.log"
    chown -R "$USER_ID:$USER_ID" "$W/home" "$W/log" "$W/config"

    local cg
    for cg in $(cgroup_places); do
        mkdir "$cg/corvane-units-$$" && CGROUPS+=("$cg/corvane-units-$$") || { WHY="cannot make a cgroup in $cg"; return 1; }
        chown -R "$USER_ID:$USER_ID" "$cg/corvane-units-$$"
    done
    # In pcscd's namespace and one more of our own: /run a tmpfs as on a
    # booted system (the sandbox mounts one where there is none, hiding
    # pcscd), with pcscd's folder moved back in, the marker a user manager
    # looks for, the folder the init makes for the units' namespaces, and the
    # user's runtime folder.
    (
        for cg in "${CGROUPS[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
        exec nsenter -t "$PCSCD_PID" -m -- unshare -m --propagation private /bin/sh -ec '
            w=$1 uid=$2
            mount --bind /run/pcscd "$w/hold"
            mount -t tmpfs -o mode=0755 tmpfs /run
            mkdir -p /run/pcscd /run/systemd/system "/run/user/$uid"
            mkdir -m 0700 /run/systemd/unit-root
            mount --move "$w/hold" /run/pcscd
            chown "$uid:$uid" "/run/user/$uid"
            chmod 0700 "/run/user/$uid"
            exec setpriv --reuid="$uid" --regid="$uid" --clear-groups -- env -i PATH=/usr/bin:/bin \
                HOME="$w/home" XDG_RUNTIME_DIR="/run/user/$uid" XDG_CONFIG_HOME="$w/config" \
                /usr/lib/systemd/systemd --user --unit=corvane.socket' sh "$W" "$USER_ID"
    ) </dev/null >"$W/log/manager.log" 2>&1 &
    MGR=$!
    wait_state corvane.socket active 10 2>/dev/null ||
        { WHY="the user manager did not start corvane.socket: $(cat "$W/log/manager.log")"; return 1; }
}

on_demand() {
    local started ok=0 host answer
    [ "$(prop corvane.service ActiveState)" = inactive ] || { echo "running before any client" >&2; ok=1; }
    answer=$("${CLIENT[@]}" 127.0.0.1 "$PORT" health) && [ "$answer" = '{"status":"ok"}' ] ||
        { echo "/health answered: $answer" >&2; ok=1; }
    [ "$(prop corvane.service ActiveState)" = active ] || { echo "not running after /health" >&2; ok=1; }
    for host in 127.0.0.1 ::1; do
        answer=$("${CLIENT[@]}" "$host" "$PORT" ListReaders) && readers_listed "$answer" || ok=1
    done
    # A plain HTTP client does not keep it; the WebSocket client's close ends it.
    wait_state corvane.service inactive 3 && [ "$(prop corvane.service Result)" = success ] || ok=1
    started=$(log_count 'Corvane starting on 127.0.0.1:'"$PORT"', \[::1\]:'"$PORT"' (mode: PC/SC (real)')
    [ "$started" -ge 1 ] || { echo "no start-up line for our port in the real mode" >&2; ok=1; }
    return $ok
}

# The service's /tmp is its own: empty but for the way to the origin store's
# folder (the one folder named corvane), which the unit shows it and which
# lies under /tmp only because our user's home does.
own_tmp() {  # pid
    local root=/proc/$1/root/tmp store p
    store=$(cd "$root" && find . -mindepth 1 -type d -name corvane | head -1)
    for p in $(cd "$root" && find . -mindepth 1); do
        [ -n "$store" ] || return 1
        [ "$p" = "$store" ] || [ "${store#"$p"/}" != "$store" ] || [ "${p#"$store"/}" != "$p" ] || return 1
    done
}

# Of /run the service sees pcscd's folder and, where the user has one, the
# socket of the user's session bus, nothing else.
own_run() {  # pid
    local run=/proc/$1/root/run
    case "$(ls -A "$run" | tr '\n' ' ')" in
        "pcscd ") return 0 ;;
        "pcscd user ") [ "$(cd "$run/user" && find . -mindepth 1 | sort | tr '\n' ' ')" = "./$USER_ID ./$USER_ID/bus " ] ;;
        *) return 1 ;;
    esac
}

sandbox_in_force() {
    "${CLIENT[@]}" 127.0.0.1 "$PORT" health >/dev/null || return 1
    local pid ok=0 cgroup root
    pid=$(prop corvane.service MainPID)
    [ "$pid" -gt 0 ] || { echo "no main process" >&2; return 1; }
    local -a cases=(
        "no new privileges|grep -q '^NoNewPrivs:[[:space:]]*1\$' /proc/$pid/status"
        "a system-call filter|grep -q '^Seccomp:[[:space:]]*2\$' /proc/$pid/status"
        "no capability|grep -q '^CapBnd:[[:space:]]*0*\$' /proc/$pid/status"
        "a user namespace of its own|[ \"\$(readlink /proc/$pid/ns/user)\" != \"\$(readlink /proc/$MGR/ns/user)\" ]"
        "a network namespace of its own|[ \"\$(readlink /proc/$pid/ns/net)\" != \"\$(readlink /proc/$MGR/ns/net)\" ]"
        "a read-only root|awk '\$5 == \"/\" { print \$6 }' /proc/$pid/mountinfo | grep -q '^ro'"
        "only pcscd's folder and the session bus in /run|own_run $pid"
        "a /tmp of its own|own_tmp $pid"
        "no disk device|[ -z \"\$(find /proc/$pid/root/dev -type b)\" ]"
        "no home folder|! ls /proc/$pid/root/home/ >/dev/null 2>&1 || [ -z \"\$(ls -A /proc/$pid/root/home)\" ]"
    )
    local c
    for c in "${cases[@]}"; do
        eval "${c#*|}" || { echo "not in force: ${c%%|*}" >&2; ok=1; }
    done
    # The limits, where this machine's cgroups give the user manager the
    # memory and pids controllers (unified hierarchy only).
    cgroup=$(prop corvane.service ControlGroup)
    root=${CGROUPS[0]%/corvane-units-$$}
    local file want
    for file in memory.max:$((512 << 20)) pids.max:128; do
        want=${file#*:} file=$root$cgroup/${file%%:*}
        if [ ! -f "$file" ]; then
            note "not applied here (no such controller in $root): ${file##*/} $want"
        elif [ "$(cat "$file")" != "$want" ]; then
            echo "${file##*/} is $(cat "$file"), not $want" >&2
            ok=1
        fi
    done
    # Its one client closes, and it exits.
    "${CLIENT[@]}" 127.0.0.1 "$PORT" ListReaders >/dev/null && wait_state corvane.service inactive 3 || ok=1
    return $ok
}

seven_starts() {
    local before after i answer t0 ms ok=0
    before=$(log_count 'Corvane starting')
    t0=$(date +%s%N)
    for i in 1 2 3 4 5 6 7; do
        answer=$("${CLIENT[@]}" 127.0.0.1 "$PORT" ListReaders 5) && readers_listed "$answer" ||
            { echo "start $i was not served" >&2; ok=1; break; }
        wait_state corvane.service inactive 3 || { ok=1; break; }
    done
    ms=$((($(date +%s%N) - t0) / 1000000))
    after=$(log_count 'Corvane starting')
    note "$((after - before)) starts in $ms ms"
    [ $((after - before)) -eq 7 ] && [ $ms -lt 10000 ] || { echo "$((after - before)) starts in $ms ms" >&2; ok=1; }
    [ "$(prop corvane.socket ActiveState)" = active ] ||
        { echo "corvane.socket is $(prop corvane.socket ActiveState) ($(prop corvane.socket Result))" >&2; ok=1; }
    answer=$("${CLIENT[@]}" 127.0.0.1 "$PORT" ListReaders 5) && readers_listed "$answer" || ok=1
    wait_state corvane.service inactive 3 || ok=1
    return $ok
}

failing_start() {
    local drop=$W/config/systemd/user/corvane.service.d/unreachable.conf before failures ok=0
    # pcscd "gone": the client library looks for its socket elsewhere.
    printf '[Service]\nEnvironment=PCSCLITE_CSOCK_NAME=/run/pcscd/absent.comm\n' >"$drop"
    uctl daemon-reload
    before=$(log_count 'Failed to establish PC/SC context')
    "${CLIENT[@]}" 127.0.0.1 "$PORT" ListReaders 20 >"$W/log/waiting.out" 2>&1 &
    WAITING=$!
    sleep 5
    failures=$(($(log_count 'Failed to establish PC/SC context') - before))
    note "$failures failed starts in 5 s"
    [ "$failures" -ge 1 ] && [ "$failures" -le 4 ] || { echo "$failures failed starts in 5 s" >&2; ok=1; }
    [ "$(prop corvane.socket ActiveState)" = active ] ||
        { echo "corvane.socket is $(prop corvane.socket ActiveState) ($(prop corvane.socket Result))" >&2; ok=1; }
    rm -f "$drop"
    uctl daemon-reload
    wait "$WAITING" || { echo "the waiting client was not served" >&2; ok=1; }
    WAITING=
    readers_listed "$(cat "$W/log/waiting.out")" || ok=1
    wait_state corvane.service inactive 3 || ok=1
    return $ok
}

WHY=$(cannot_run)
if [ -z "$WHY" ] && [ -d /run/systemd/system ]; then
    skipped=4
    note "skipped the units' run: systemd is this machine's init; try them with systemctl --user"
elif [ -n "$WHY" ] || ! start_manager; then
    failed=$((failed + 1))
    echo "FAILED: the units cannot be run: $WHY" >&2
else
    note "user manager $MGR (uid $USER_ID), pcscd $PCSCD_PID, port $PORT"
    check "started on demand" on_demand
    check "sandbox in force" sandbox_in_force
    check "seven starts in ten seconds" seven_starts
    check "a start that fails" failing_start
    [ $failed -eq 0 ] || { echo "service log:" >&2; tail -40 "$W/log/service.log" >&2; }
fi
echo "units: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
