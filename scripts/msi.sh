#!/usr/bin/env bash
# Builds the Windows installer, corvane.msi (packaging/windows/corvane.wxs),
# with msitools' wixl, from a Windows build:
#   scripts/msi.sh BUILD_DIR [EXE]
# packs BUILD_DIR's corvane-start.exe with EXE (BUILD_DIR/corvane.exe unless
# given) and the documents (README.md, docs/protocol.md, docs/platforms.md,
# as text files with Windows' line ends), and writes BUILD_DIR/corvane.msi.
# The version is the project's (CMakeLists.txt).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [EXE]" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
EXE=${2:-$BUILD/corvane.exe}
START=$BUILD/corvane-start.exe
for f in "$EXE" "$START"; do
    [ -r "$f" ] || { echo "$0: $f is missing: build the Windows build first" >&2; exit 1; }
done
command -v wixl >/dev/null || { echo "$0: wixl is missing: scripts/deps.sh windows installs it" >&2; exit 1; }
VERSION=$(sed -n 's/^project(corvane VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
[ -n "$VERSION" ] || { echo "$0: no version in CMakeLists.txt" >&2; exit 1; }

# wixl takes the files' names relative to where it runs.
STAGE=$(mktemp -d)
trap 'rm -rf "$STAGE"' EXIT
mkdir "$STAGE/docs"
cp "$EXE" "$STAGE/corvane.exe"
cp "$START" "$STAGE/corvane-start.exe"
for doc in README.md:README.txt docs/protocol.md:protocol.txt docs/platforms.md:platforms.txt; do
    sed 's/$/\r/' "$ROOT/${doc%%:*}" >"$STAGE/docs/${doc##*:}"
done
(cd "$STAGE" && wixl -D Version="$VERSION" -D Exe=corvane.exe -D Start=corvane-start.exe -D Docs=docs \
    -o corvane.msi "$ROOT/packaging/windows/corvane.wxs")
mv "$STAGE/corvane.msi" "$BUILD/corvane.msi"
echo "$BUILD/corvane.msi"
