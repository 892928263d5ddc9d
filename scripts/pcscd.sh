# Sourced by scripts/test, scripts/bench and scripts/hostile: a pcscd of our
# own with the vpcd driver. pcscd's socket path is fixed, so it runs in a
# mount namespace of its own with a tmpfs on /run/pcscd: the workstation's
# pcscd is neither seen nor touched. Its two readers get a free pair of card
# ports; it is stopped by its process id. Needs root, unshare (util-linux) and
# mount; perl-base for the port probe.

VPCD_DRIVER=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
PCSCD_PID=
PCSCD_PORT=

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

# pcscd_start CONFDIR: starts pcscd with CONFDIR/vpcd as its only reader file;
# sets PCSCD_PID and PCSCD_PORT (reader "Virtual PCD 00 00"'s card port,
# "Virtual PCD 00 01" has the next one). Others join its namespace with
# nsenter -t "$PCSCD_PID" -m (which starts them in /: give absolute paths).
pcscd_start() {
    local conf=$1 next base
    PCSCD_PID=; PCSCD_PORT=
    [ "$(id -u)" = 0 ] && [ -x /usr/bin/unshare ] && [ -x /usr/sbin/pcscd ] && [ -r "$VPCD_DRIVER" ] || return 1
    # Pairs from a place of this shell's own in 20000-59999, so that runs side
    # by side try different ones first.
    next=$((2 * ($$ % 20000)))
    for _ in $(seq 50); do
        base=$((20000 + next)); next=$(((next + 2) % 40000))
        ports_free "$base" $((base + 1)) || continue
        # The driver reads the port after the colon (strtol, base 0: no leading zero).
        printf 'FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:%d\nLIBPATH %s\nCHANNELID %d\n' \
            "$base" "$VPCD_DRIVER" "$base" > "$conf/vpcd"
        # unshare and sh exec in turn: $! is pcscd's own process id.
        /usr/bin/unshare -m --propagation private /bin/sh -c \
            'mkdir -p /run/pcscd && mount -t tmpfs tmpfs /run/pcscd && exec /usr/sbin/pcscd -f -c "$1"' \
            sh "$conf" >/dev/null 2>&1 &
        PCSCD_PID=$!
        # pcscd sets its readers up before its socket. Another program may
        # have taken a port since the probe: then the driver could not bind
        # it and the reader is missing.
        for _ in $(seq 300); do
            pcscd_alive "$PCSCD_PID" && [ ! -S "/proc/$PCSCD_PID/root/run/pcscd/pcscd.comm" ] || break
            sleep 0.01
        done
        for _ in $(seq 10); do
            pcscd_alive "$PCSCD_PID" || break
            if listens "$PCSCD_PID" "$base" && listens "$PCSCD_PID" $((base + 1)); then
                PCSCD_PORT=$base
                return 0
            fi
            sleep 0.02
        done
        pcscd_stop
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
