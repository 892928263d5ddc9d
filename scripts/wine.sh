# Sourced by scripts/test (and by hand, to run the Windows build's tests):
# Wine with a prefix of our own, made afresh. Its wineserver is started
# persistent and the prefix booted before any test runs: otherwise each wine
# process boots the prefix and starts the server anew (seconds a test), and
# the services that boot starts keep the first test's output open, so that
# ctest waits for them. wine_stop ends that server, and every Wine process of
# the prefix with it, and removes the prefix; another prefix's Wine, the
# user's own among them, is neither seen nor touched.
#   . scripts/wine.sh; wine_start && (cd build/windows && ctest); wine_stop
# WINE_SERVER and WINE_BOOT stand in for wineserver and wineboot (another
# Wine's, say).

WINE_SERVER=${WINE_SERVER:-wineserver}
WINE_BOOT=${WINE_BOOT:-wineboot}
# Booting a new prefix takes a few seconds; one that has not in this long is stuck.
WINE_BOOT_SECONDS=${WINE_BOOT_SECONDS:-120}
WINE_HOME=

# wine_start: makes a prefix in a new temporary folder, exports WINEPREFIX
# (and WINEDEBUG=-all, WINEDLLOVERRIDES without Mono and Gecko, no DISPLAY)
# for what runs after, starts its wineserver and boots it. The output of both
# goes to $WINE_HOME/boot.log, which is shown if the boot fails.
wine_start() {
    WINE_HOME=$(mktemp -d "${TMPDIR:-/tmp}/corvane-wine.XXXXXX") || return 1
    export WINEPREFIX=$WINE_HOME/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    # The server changes into the prefix: it must be there first.
    mkdir -p "$WINEPREFIX"
    if ! "$WINE_SERVER" -p >"$WINE_HOME/boot.log" 2>&1 ||
        ! timeout -k 5 "$WINE_BOOT_SECONDS" "$WINE_BOOT" -i </dev/null >>"$WINE_HOME/boot.log" 2>&1; then
        echo "Wine could not boot a prefix of its own in $WINE_BOOT_SECONDS s:" >&2
        tail -20 "$WINE_HOME/boot.log" >&2
        wine_stop
        return 1
    fi
}

# Ends the prefix's wineserver and its processes, waits for them, and removes
# the prefix. Does nothing if wine_start made none.
wine_stop() {
    [ -n "$WINE_HOME" ] || return 0
    if [ -d "$WINEPREFIX" ]; then
        "$WINE_SERVER" -k >/dev/null 2>&1 || true
        timeout 30 "$WINE_SERVER" -w >/dev/null 2>&1 || true
    fi
    rm -rf "$WINE_HOME"
    WINE_HOME=
    unset WINEPREFIX
}
