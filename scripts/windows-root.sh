#!/usr/bin/env bash
# Wine whose winscard.dll reaches pcscd, for the Windows build's PC/SC tests:
# Debian 12's Wine has only stubs there, Debian 13's Wine 10 links
# libpcsclite. A minimal trixie of the project's own (debootstrap's minbase,
# then wine, wine64, pcscd, vsmartcard-vpcd and libpcsclite1 without
# recommended packages), in which a Windows program runs against a pcscd of
# its own with the two vpcd readers:
#   scripts/windows-root.sh make
#       makes the root unless it is kept already;
#   scripts/windows-root.sh run [-card PROGRAM] EXE [ARG...]
#       unpacks the root afresh, starts its pcscd there (trixie's, with
#       --disable-polkit: it refuses its clients otherwise) in a mount
#       namespace of its own, on a free pair of card ports as scripts/pcscd.sh
#       picks them; starts PROGRAM PORT on this machine, a card for reader
#       "Virtual PCD 00 00" that prints "ready" once it is in; runs EXE with
#       ARGs under the root's Wine, in a prefix of its own (scripts/wine.sh)
#       and a process namespace that ends with it; then stops all of them and
#       removes the root. Ends with EXE's exit status.
# Kept under out/windows-root (WINDOWS_ROOT_CACHE to put it elsewhere):
# base.tar, the root as made (remove it to make it anew), and archives/, the
# packages fetched. Needs root. Exits 77, saying why, where it cannot run:
# not root, no Debian archive in apt's sources, or the archive cannot be
# reached for a root not kept yet. RUN_SECONDS (120) bounds the program's
# run, MAKE_SECONDS (1200) each step of making the root.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
CACHE=${WINDOWS_ROOT_CACHE:-$ROOT/out/windows-root}
SUITE=trixie
PACKAGES=(wine wine64 pcscd vsmartcard-vpcd libpcsclite1)
RUN_SECONDS=${RUN_SECONDS:-120}
# debootstrap, then apt, each: a minute or two where the archive is near.
MAKE_SECONDS=${MAKE_SECONDS:-1200}
BASE=$CACHE/base.tar
began=${EPOCHREALTIME//[!0-9]/}

elapsed() { echo "$(( (${EPOCHREALTIME//[!0-9]/} - began) / 1000000 )) s"; }
skip() {
    echo "windows root: skipped: $*"
    exit 77
}
fail() {
    echo "windows root: FAILED: $*" >&2
    exit 1
}

# The archive's address as this machine's apt has it (for Debian 12's suite,
# whose archive holds Debian 13's too), from .list and .sources files alike.
archive_uri() {  # suite
    apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
        awk -v s="$1" '$2 == s { print $1; exit }'
}

# Mounts what a root needs to run programs on ROOT, in the caller's mount
# namespace (one of its own, private, so that they go with it).
mount_root() {  # root
    local R=$1 d
    mount -t proc proc "$R/proc" &&
        mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$R/sys" &&
        mount -t tmpfs -o mode=0755 tmpfs "$R/dev" || return 1
    for d in null zero full random urandom tty; do
        touch "$R/dev/$d" && mount --bind "/dev/$d" "$R/dev/$d" || return 1
    done
    mkdir -p "$R/dev/pts" "$R/dev/shm" &&
        mount -t devpts -o newinstance,ptmxmode=0666 devpts "$R/dev/pts" &&
        ln -s pts/ptmx "$R/dev/ptmx" && ln -s /proc/self/fd "$R/dev/fd" &&
        mount -t tmpfs -o mode=1777 tmpfs "$R/dev/shm" &&
        mount -t tmpfs -o mode=0755 tmpfs "$R/run" &&
        mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
}

make_root() {
    [ -s "$BASE" ] && return 0
    "$ROOT/scripts/deps.sh" windows-root || skip "cannot install debootstrap"
    local mirror security new=$CACHE/base.new
    mirror=$(archive_uri bookworm)
    security=$(archive_uri bookworm-security)
    [ -n "$mirror" ] || skip "no Debian archive in this machine's apt sources"
    wget -q -T 20 -t 1 -O /dev/null "${mirror%/}/dists/$SUITE/InRelease" ||
        skip "the Debian archive (${mirror%/}) cannot be reached"
    echo "windows root: making a minimal $SUITE with Wine and pcscd (kept as $BASE)"
    mkdir -p "$CACHE/archives"
    rm -rf "$new"
    if ! timeout -k 10 "$MAKE_SECONDS" debootstrap --variant=minbase --cache-dir="$CACHE/archives" "$SUITE" "$new" "$mirror" \
            >"$CACHE/debootstrap.log" 2>&1; then
        tail -30 "$CACHE/debootstrap.log" >&2
        rm -rf "$new"
        fail "debootstrap (log: $CACHE/debootstrap.log)"
    fi
    {
        echo "deb $mirror $SUITE main"
        echo "deb $mirror $SUITE-updates main"
        [ -z "$security" ] || echo "deb $security $SUITE-security main"
    } >"$new/etc/apt/sources.list"
    cp /etc/resolv.conf "$new/etc/resolv.conf"
    # No package's service starts in the root (as in any chroot of Debian's).
    printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
    chmod 0755 "$new/usr/sbin/policy-rc.d"
    # In mount and process namespaces of their own: the mounts go when apt
    # ends, and so does whatever it started.
    if ! timeout -k 10 "$MAKE_SECONDS" unshare --mount --pid --fork --kill-child --propagation private /bin/bash -c '
            R=$1 archives=$2; shift 2
            '"$(declare -f mount_root)"'
            mount_root "$R" && mount --bind "$archives" "$R/var/cache/apt/archives" || exit 1
            chroot "$R" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
                PATH=/usr/sbin:/usr/bin:/sbin:/bin \
                /bin/sh -c "apt-get update -q && apt-get install -y -q --no-install-recommends \"\$@\"" \
                sh "$@"
        ' sh "$new" "$CACHE/archives" "${PACKAGES[@]}" >"$CACHE/install.log" 2>&1; then
        tail -30 "$CACHE/install.log" >&2
        rm -rf "$new"
        fail "installing ${PACKAGES[*]} (log: $CACHE/install.log)"
    fi
    rm -rf "$new"/var/lib/apt/lists/* "$new/etc/resolv.conf"
    tar --numeric-owner -C "$new" -cf "$BASE.new" . && mv "$BASE.new" "$BASE" ||
        { rm -rf "$new" "$BASE.new"; fail "keeping the root as $BASE"; }
    rm -rf "$new"
    echo "windows root: made in $(elapsed)"
}

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, mounts)"
case "${1:-}" in
make)
    make_root
    exit 0
    ;;
run) shift ;;
*)
    echo "usage: $0 make | run [-card PROGRAM] EXE [ARG...]" >&2
    exit 2
    ;;
esac
card=
if [ "${1:-}" = -card ]; then card=$2; shift 2; fi
[ $# -ge 1 ] && [ -r "$1" ] || { echo "$0 run: no program to run: ${1:-}" >&2; exit 2; }
make_root

W=$(mktemp -d "$CACHE/run.XXXXXX")
R=$W/root
CARD_PID=
. "$ROOT/scripts/pcscd.sh"
cleanup() {
    if [ -n "$CARD_PID" ]; then
        kill "$CARD_PID" 2>/dev/null
        wait "$CARD_PID" 2>/dev/null
    fi
    pcscd_stop
    rm -rf "$W"
}
trap cleanup EXIT

mkdir -p "$R"
tar --numeric-owner -C "$R" -xpf "$BASE" || fail "unpacking $BASE"
mkdir -p "$R/corvane/pcscd"
cp "$ROOT/scripts/wine.sh" "$1" "$R/corvane/"
exe=/corvane/$(basename "$1")
shift
# Stands in for pcscd in pcscd_start: in the namespace that it made, mounts
# what the root needs and runs the root's pcscd there, with the same pid.
cat >"$W/pcscd" <<EOF
#!/bin/bash
$(declare -f mount_root)
mount_root "$R" || exit 1
mkdir -p "$R/run/pcscd"
exec chroot "$R" /usr/sbin/pcscd "\$1" "\$2" "\${3#"$R"}" --disable-polkit
EOF
chmod 0755 "$W/pcscd"
PCSCD_PROGRAM=$W/pcscd
pcscd_start "$R/corvane/pcscd" || fail "the root's pcscd did not start: $(tail -5 "$R/corvane/pcscd/pcscd.log" 2>/dev/null)"
echo "windows root: pcscd $PCSCD_PID, card ports $PCSCD_PORT and $((PCSCD_PORT + 1)), at $(elapsed)"

if [ -n "$card" ]; then
    "$card" "$PCSCD_PORT" >"$W/card.log" 2>&1 &
    CARD_PID=$!
    for _ in $(seq 200); do
        grep -qx ready "$W/card.log" && break
        kill -0 "$CARD_PID" 2>/dev/null || break
        sleep 0.05
    done
    grep -qx ready "$W/card.log" || fail "the card did not go in: $(cat "$W/card.log")"
fi

# In pcscd's mounts and root, in a process namespace whose first process is
# the shell: when it ends, or is ended by the time limit, every Wine process
# it left ends too.
timeout -k 5 "$RUN_SECONDS" unshare --pid --fork --kill-child \
    nsenter -t "$PCSCD_PID" -m -r -w \
    /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c 'cd /tmp && . /corvane/wine.sh && wine_start || exit 1
                  wine "$@"; rc=$?
                  wine_stop
                  exit $rc' wine "$exe" "$@"
rc=$?
# 77 says that this script skipped, never the program.
[ $rc -eq 77 ] && rc=1
[ $rc -eq 124 ] && echo "windows root: $exe did not end within $RUN_SECONDS s" >&2
if [ -n "$card" ] && [ $rc -ne 0 ]; then
    echo "windows root: the card's output:" >&2
    sed 's/^/  /' "$W/card.log" >&2
fi
echo "windows root: ran in $(elapsed)"
exit $rc
