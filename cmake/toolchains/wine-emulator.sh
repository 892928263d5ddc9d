#!/bin/sh
# The Windows build's emulator (windows-x86_64.cmake): runs a built program
# under Wine, given first, in the booted prefix of scripts/wine.sh alone.
# Without one Wine would take the user's own (~/.wine), boot it on the way
# and keep ctest waiting on the services it starts: this fails instead.
wine=$1
shift
if [ -z "${WINEPREFIX:-}" ] || [ ! -d "$WINEPREFIX/drive_c" ]; then
    echo "no booted Wine prefix of the tests' own (WINEPREFIX): . scripts/wine.sh; wine_start" >&2
    exit 1
fi
WINEDEBUG=${WINEDEBUG:--all} exec "$wine" "$@"
