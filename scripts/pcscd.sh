# Sourced by scripts/test, scripts/bench and scripts/hostile: a pcscd of our
# own with the vpcd driver. pcscd's socket path is fixed, so it runs in a
# mount namespace of its own with a tmpfs on /run/pcscd: the workstation's
# pcscd is neither seen nor touched. Its two readers get a free pair of card
# ports; it is stopped by its process id. Needs root, unshare (util-linux) and
# mount; perl-base for the port probe.

VPCD_DRIVER=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
PCSCD_PID=
PCSCD_PORT=
# A pcscd under load takes seconds to set its readers up; one that has not in
# this long is stuck. PCSCD_PROGRAM stands in for pcscd in the tests of this
# start: a program that ends by running it, with the same arguments and pid.
PCSCD_START_SECONDS=${PCSCD_START_SECONDS:-20}
PCSCD_PROGRAM=${PCSCD_PROGRAM:-/usr/sbin/pcscd}

# Nothing holds these ports on 127.0.0.1, not even a connection in TIME_WAIT
# (no SO_REUSEADDR, as in the reader driver).
ports_free() {
    perl -MIO::Socket::INET -e \
        'for (@ARGV) { IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $_, Proto => "tcp") or exit 1 }' "$@"
}

# listens PID PORT: one of PID's descriptors is a socket listening on PORT. A
# connection would tell as much, but the driver would take it for a card.
listens() {
    local hex inode fd
    hex=$(printf '%04X' "$2")
    for inode in $(awk -v p="$hex" '$4 == "0A" { n = split($2, a, ":"); if (a[n] == p) print $10 }' \
                   /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
        for fd in /proc/"$1"/fd/*; do
            [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
        done
    done
    return 1
}

# Running and not a zombie.
pcscd_alive() {
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) && [ -n "$state" ] && [ "$state" != Z ]
}

# pcscd_ready PORT LOG: our pcscd is ready, its socket up and both card ports
# (PORT and the next) listened on; returns 2 once it cannot become so: it has
# ended, or its LOG (what it writes in the foreground) says that the reader
# could not be opened (the driver could not bind a port that another program
# took since the probe). pcsc-lite 1.9 sets its readers up before its socket,
# other versions may not.
pcscd_ready() {
    pcscd_alive "$PCSCD_PID" || return 2
    grep -qF "Failed (/dev/null:$1)" "$2" 2>/dev/null && return 2
    [ -S "/proc/$PCSCD_PID/root/run/pcscd/pcscd.comm" ] && listens "$PCSCD_PID" "$1" &&
        listens "$PCSCD_PID" $(($1 + 1))
}

# pcscd_start CONFDIR: starts pcscd with CONFDIR/readers/vpcd as its only
# reader file (its output goes to CONFDIR/pcscd.log, outside the folder of
# reader files, all of which pcscd reads) and waits until it is ready, at most
# PCSCD_START_SECONDS in all; sets PCSCD_PID and PCSCD_PORT (reader "Virtual
# PCD 00 00"'s card port, "Virtual PCD 00 01" has the next one). Others join
# its namespace with nsenter -t "$PCSCD_PID" -m (which starts them in /: give
# absolute paths).
pcscd_start() {
    local conf=$1 next base deadline rc
    PCSCD_PID=; PCSCD_PORT=
    [ "$(id -u)" = 0 ] && [ -x /usr/bin/unshare ] && [ -x "$PCSCD_PROGRAM" ] && [ -r "$VPCD_DRIVER" ] || return 1
    deadline=$(( ${EPOCHREALTIME//[!0-9]/} + PCSCD_START_SECONDS * 1000000 ))
    mkdir -p "$conf/readers" || return 1
    # Pairs from a place of this shell's own in 20000-32759 (below the local
    # ports of outgoing connections, 32768 on), so that runs side
    # by side try different ones first.
    next=$((2 * ($$ % 6380)))
    for _ in $(seq 50); do
        base=$((20000 + next)); next=$(((next + 2) % 12760))
        ports_free "$base" $((base + 1)) || continue
        # The driver reads the port after the colon (strtol, base 0: no leading zero).
        printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:%d\nLIBPATH %s\nCHANNELID %d\n' \
            "$base" "$VPCD_DRIVER" "$base" > "$conf/readers/vpcd"
        # unshare and sh exec in turn: $! is pcscd's own process id.
        /usr/bin/unshare -m --propagation private /bin/sh -c \
            'mkdir -p /run/pcscd && mount -t tmpfs tmpfs /run/pcscd && exec "$2" -f -c "$1"' \
            sh "$conf/readers" "$PCSCD_PROGRAM" >"$conf/pcscd.log" 2>&1 &
        PCSCD_PID=$!
        while :; do
            pcscd_ready "$base" "$conf/pcscd.log"; rc=$?
            [ $rc -eq 0 ] && { PCSCD_PORT=$base; return 0; }
            [ $rc -eq 2 ] || [ "${EPOCHREALTIME//[!0-9]/}" -ge "$deadline" ] && break
            sleep 0.02
        done
        pcscd_stop
        [ $rc -eq 2 ] || { echo "pcscd was not ready within $PCSCD_START_SECONDS s" >&2; return 1; }
    done
    return 1
}

# Stops the pcscd of pcscd_start, by its process id.
pcscd_stop() {
    [ -n "$PCSCD_PID" ] || return 0
    kill "$PCSCD_PID" 2>/dev/null || true
    for _ in $(seq 100); do pcscd_alive "$PCSCD_PID" || break; sleep 0.05; done
    if pcscd_alive "$PCSCD_PID"; then kill -9 "$PCSCD_PID" 2>/dev/null || true; fi
    wait "$PCSCD_PID" 2>/dev/null || true
    PCSCD_PID=
}
