#!/usr/bin/env bash
# The README's first two commands, verbatim, on a clean Debian 12: a minimal
# bookworm (debootstrap's minbase, with the sources and /etc/hosts an installed
# system has), the checkout copied in as git has it (tracked and new files,
# nothing ignored: no build/, no out/), run in a chroot inside mount and
# process namespaces of our own, as root (tests/clean_root/inside.sh):
#   scripts/run -mock: installs what the build needs, builds, prints the
#     service's lines and little else, and the service answers /health;
#   scripts/test set-up: scripts/test with no stage installs what the tests
#     need and starts its sentinel pcscd with the vpcd readers;
#   what the stages use: every program they call, the test build's
#     configuration, the sanitizer and fuzzer runtimes;
#   the JavaScript suite: scripts/test's js stage, with Debian's own Node and
#     npm, which the set-up installed there;
#   the package: the one scripts/package builds here installs there with apt,
#     its dependencies from the archive, and says its version;
#   the README's CI job (the same in docs/virtual-cards.md), its steps run as
#     they stand on a root of their own, with examples/page-ci as the page's
#     repository and the checkout as its corvane/: it installs what it needs,
#     builds the service, starts it on a card script and runs the page's test
#     in Chromium.
# apt installs no recommended package, so whatever a stage needs and deps.sh
# leaves out is missing there. The other stages of scripts/test are not run
# in the chroot, which would take as long again as the run around it: what
# they need from the system is checked instead. Each step says its time.
# Where this machine's Node trusts more certificates than Debian's
# (NODE_EXTRA_CA_CERTS, for the way out to the npm registry), the chroot's
# does too.
#
# Kept under out/clean-root (CLEAN_ROOT_CACHE to put it elsewhere): base.tar,
# the system as debootstrap made it (remove it to make it anew), and archives/,
# the packages apt fetched. Each run unpacks the base afresh and removes it
# afterwards. Skips, saying why, without root or where the Debian archive
# cannot be reached.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
CACHE=${CLEAN_ROOT_CACHE:-$ROOT/out/clean-root}
SUITE=bookworm
began=${EPOCHREALTIME//[!0-9]/}

elapsed() { echo "$(( (${EPOCHREALTIME//[!0-9]/} - began) / 1000000 )) s"; }
skip() {
    echo "clean root: skipped: $*"
    echo "clean-root: 0 passed, 0 failed, 1 skipped"
    exit 0
}

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, mounts)"
"$ROOT/scripts/deps.sh" clean-root || skip "cannot install debootstrap"
for tool in /usr/sbin/debootstrap /usr/sbin/chroot /usr/bin/unshare /usr/bin/wget; do
    [ -x "$tool" ] || skip "needs $tool"
done

# The archive's addresses as this machine's apt has them: the main one (for
# SUITE) and the security one, if any.
archive_uri() {  # suite
    {
        grep -hE "^deb[[:space:]]" /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -E 's/\[[^]]*\]//' | awk -v s="$1" '$3 == s { print $2 }'
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -r "$f" ] || continue
            awk -v s="$1" 'BEGIN { RS = ""; FS = "\n" }
                { uri = ""; ok = 0; deb = 0
                  for (i = 1; i <= NF; i++) {
                      if ($i ~ /^Types:/) { n = split($i, t, /[[:space:]]+/); for (j = 2; j <= n; j++) if (t[j] == "deb") deb = 1 }
                      if ($i ~ /^URIs:/) { split($i, u, /[[:space:]]+/); uri = u[2] }
                      if ($i ~ /^Suites:/) { n = split($i, w, /[[:space:]]+/); for (j = 2; j <= n; j++) if (w[j] == s) ok = 1 }
                  }
                  if (deb && ok && uri != "") print uri }' "$f"
        done
    } | head -1
}
MIRROR=$(archive_uri "$SUITE")
SECURITY=$(archive_uri "$SUITE-security")
[ -n "$MIRROR" ] || skip "no Debian $SUITE archive in this machine's apt sources"
wget -q -T 20 -t 1 -O /dev/null "${MIRROR%/}/dists/$SUITE/InRelease" ||
    skip "the Debian archive (${MIRROR%/}) cannot be reached"

mkdir -p "$CACHE/archives"
BASE=$CACHE/base.tar
if [ ! -s "$BASE" ]; then
    echo "clean root: making a minimal $SUITE with debootstrap (kept as $BASE)"
    new=$CACHE/base.new
    rm -rf "$new"
    if ! debootstrap --variant=minbase --cache-dir="$CACHE/archives" "$SUITE" "$new" "$MIRROR" \
            >"$CACHE/debootstrap.log" 2>&1; then
        tail -30 "$CACHE/debootstrap.log" >&2
        rm -rf "$new"
        echo "FAILED: debootstrap" >&2
        echo "clean-root: 0 passed, 1 failed, 0 skipped"
        exit 1
    fi
    # What the installer leaves that debootstrap does not.
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\nff02::1\t\tip6-allnodes\nff02::2\t\tip6-allrouters\n' \
        >"$new/etc/hosts"
    {
        echo "deb $MIRROR $SUITE main"
        echo "deb $MIRROR $SUITE-updates main"
        [ -z "$SECURITY" ] || echo "deb $SECURITY $SUITE-security main"
    } >"$new/etc/apt/sources.list"
    echo corvane-clean >"$new/etc/hostname"
    tar --numeric-owner -C "$new" -cf "$BASE.new" . && mv "$BASE.new" "$BASE"
    rm -rf "$new"
    echo "clean root: made in $(elapsed)"
fi

W=$(mktemp -d "$CACHE/run.XXXXXX")
trap 'rm -rf "$W"' EXIT

# The CI job's steps, from the README's block after <!-- ci --> (which
# docs/virtual-cards.md must give alike): each run step's script in a file of
# its own, in order, and its uses steps, which the harness plays itself.
ci_block() {  # file
    awk '/^<!-- ci -->$/ { on = 1; next } on && /^```yaml$/ { inside = 1; next }
         inside && /^```$/ { exit } inside { print }' "$1"
}
mkdir -p "$W/ci"
ci_block "$ROOT/README.md" >"$W/ci/job.yaml"
if [ ! -s "$W/ci/job.yaml" ] || ! ci_block "$ROOT/docs/virtual-cards.md" | cmp -s - "$W/ci/job.yaml"; then
    echo "README.md and docs/virtual-cards.md do not give the same CI job after <!-- ci -->" >&2
    ci_failed=1
fi
awk -v dir="$W/ci" '
    function start() { n++; file = sprintf("%s/step-%02d.sh", dir, n) }
    block && (match($0, /^ */) && RLENGTH > key || $0 ~ /^ *$/) { print substr($0, indent + 1) > file; next }
    { block = 0 }
    /^ *- / { step++ }
    /^ *(- )?uses: / { sub(/^ *(- )?uses: /, ""); print step ": " $0 > (dir "/uses") }
    /^ *(- )?with: / { sub(/^ *(- )?with: /, ""); print step ": with " $0 > (dir "/uses") }
    /^ *(- )?run: \|$/ { start(); match($0, /^ *(- )?/); key = RLENGTH; block = 1; indent = key + 2; next }
    /^ *(- )?run: / { start(); sub(/^ *(- )?run: /, ""); print > file }
' "$W/ci/job.yaml"
# The package as this machine builds it, for the chroot's apt.
deb=$("$ROOT/scripts/package" 2>"$W/package.log" | tail -1)
[ -s "$deb" ] || { cat "$W/package.log" >&2; deb=; }

# in_clean_root PART: runs PART of tests/clean_root/inside.sh in a root
# unpacked afresh, with the checkout and the package in /root, inside
# namespaces of our own: the mounts go when it ends, and so does every process
# started in it (its first process ends last).
in_clean_root() {
    local R=$W/root rc
    rm -rf "$R"
    mkdir -p "$R"
    tar --numeric-owner -C "$R" -xpf "$BASE"
    cp /etc/resolv.conf "$R/etc/resolv.conf"
    # No package's service starts in the chroot (as in any chroot of Debian's).
    printf '#!/bin/sh\nexit 101\n' >"$R/usr/sbin/policy-rc.d"
    chmod 0755 "$R/usr/sbin/policy-rc.d"
    # The checkout as git has it; anything else where there is no git.
    mkdir -p "$R/root/corvane"
    if [ "$(git -C "$ROOT" rev-parse --show-toplevel 2>/dev/null)" = "$ROOT" ]; then
        (cd "$ROOT" && git ls-files -z -co --exclude-standard |
            tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$R/root/corvane" -xf -
    else
        tar -C "$ROOT" --exclude=./build --exclude=./out --exclude=node_modules -cf - . |
            tar -C "$R/root/corvane" -xf -
    fi
    [ -z "$deb" ] || cp "$deb" "$R/root/"
    cp -r "$W/ci" "$R/root/ci"
    local extra_ca=
    if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$NODE_EXTRA_CA_CERTS" ]; then
        cp "$NODE_EXTRA_CA_CERTS" "$R/root/extra-ca.pem"
        extra_ca=NODE_EXTRA_CA_CERTS=/root/extra-ca.pem
    fi
    unshare --mount --pid --fork --propagation private /bin/bash -c '
        R=$1 archives=$2 part=$3 extra_ca=$4
        set -e
        # Its root a mount of its own, as an installed system has: unshare
        # (our pcscd'"'"'s) makes it private.
        mount --bind "$R" "$R"
        mount -t proc proc "$R/proc"
        mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$R/sys"
        mount -t tmpfs -o mode=0755 tmpfs "$R/dev"
        for d in null zero full random urandom tty; do
            touch "$R/dev/$d"; mount --bind "/dev/$d" "$R/dev/$d"
        done
        mkdir -p "$R/dev/pts" "$R/dev/shm"
        mount -t devpts -o newinstance,ptmxmode=0666 devpts "$R/dev/pts"
        ln -s pts/ptmx "$R/dev/ptmx"
        ln -s /proc/self/fd "$R/dev/fd"
        mount -t tmpfs -o mode=1777 tmpfs "$R/dev/shm"
        mount -t tmpfs -o mode=0755 tmpfs "$R/run"
        mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
        mount --bind "$archives" "$R/var/cache/apt/archives"
        set +e
        exec chroot "$R" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin $extra_ca \
            /bin/bash /root/corvane/tests/clean_root/inside.sh "$part"
    ' sh "$R" "$CACHE/archives" "$1" "$extra_ca"
    rc=$?
    rm -rf "$R"
    return $rc
}

echo "clean root: ready in $(elapsed)"
out=$W/counts
{ in_clean_root readme; in_clean_root package; in_clean_root ci; } | tee "$out"
# Each part ends on its own counts.
passed=$(awk '/^part [a-z]*: [0-9]+ passed/ { n += $3 } END { print n + 0 }' "$out")
failed=$(awk '/^part [a-z]*: [0-9]+ passed/ { n += $5 } END { print n + 0 }' "$out")
[ "$(grep -cE '^part [a-z]*: [0-9]+ passed' "$out")" -eq 3 ] || failed=$((failed + 1))
failed=$((failed + ${ci_failed:-0}))
echo "clean root: $(elapsed) in all"
echo "clean-root: $passed passed, $failed failed, 0 skipped"
[ "$failed" -eq 0 ]
