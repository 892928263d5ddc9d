#!/usr/bin/env bash
# Installs the Debian packages a task needs, only those missing.
# Usage: scripts/deps.sh build|test|bench|package|clean-root|windows|windows-root
set -euo pipefail

build_pkgs=(cmake ninja-build g++ pkg-config libboost1.81-dev libboost-json1.81-dev
            libpcsclite-dev libfmt-dev libsystemd-dev)
# Installs skip recommended packages, so each one a stage uses is named: llvm-14
# brings llvm-symbolizer-14, which the sanitizer runtimes look for; util-linux
# (unshare, nsenter), mount, perl-base (a port probe) and mawk give our pcscd
# its own mount namespace and card ports; unicode-data the table the log's
# quoting is checked against; systemd (systemd-socket-activate,
# systemd-analyze, a user manager of the tests' own), util-linux (setpriv) and
# dpkg (dpkg-deb) the package, its units and its start on demand; iproute2 (ip)
# a network namespace for the client tests; dbus-daemon a session bus of the
# tests' own for the questions to the user, and openssl the certificate of the
# https site the browser test serves; chromium and firefox-esr the browsers
# the pages run in; the package's own and the clean root's (below) for those
# stages.
# binutils: strip and readelf for the package's binary; dpkg-dev
# (dpkg-shlibdeps) its dependencies from the libraries' symbols files;
# lintian checks the package as Debian's archive would; publicsuffix, which
# the package depends on, so that dpkg -i installs it.
package_pkgs=(binutils dpkg dpkg-dev lintian publicsuffix)
# debootstrap, with the archive's keys and gpgv to check what it fetches: a
# minimal Debian of the project's own to run the README in (tests/clean_root).
clean_root_pkgs=(debootstrap debian-archive-keyring gpgv)
# The Windows build: mingw-w64's C++ compiler with the posix thread model,
# GoogleTest's sources to build with it (googletest), Wine to run what it
# builds (wine and wine64, Debian 12's: no PC/SC), msitools and wixl for the
# installer; for the PC/SC tests a Debian 13 root with its Wine
# (scripts/windows-root.sh): the clean root's tools, wget to reach the
# archive, tar to keep the root.
windows_root_pkgs=("${clean_root_pkgs[@]}" wget tar util-linux)
windows_pkgs=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest wine wine64 msitools wixl
              "${windows_root_pkgs[@]}")
test_pkgs=("${build_pkgs[@]}" libgtest-dev libgmock-dev pcscd vsmartcard-vpcd clang libclang-rt-14-dev llvm-14
           util-linux mount perl-base mawk chromium firefox-esr unicode-data systemd dpkg iproute2 dbus-daemon
           openssl "${package_pkgs[@]}" "${clean_root_pkgs[@]}" "${windows_pkgs[@]}")
# The benchmarks: Google Benchmark for the codec; pcscd, the vpcd driver and
# util-linux (unshare) for the real-reader cases' pcscd of their own; Go and
# gorilla's WebSocket for the Go peer of case 2.
bench_pkgs=("${build_pkgs[@]}" libbenchmark-dev pcscd vsmartcard-vpcd util-linux mount
            golang-go golang-github-gorilla-websocket-dev)

case "${1:-build}" in
  build) want=("${build_pkgs[@]}") ;;
  test) want=("${test_pkgs[@]}") ;;
  bench) want=("${bench_pkgs[@]}") ;;
  package) want=("${build_pkgs[@]}" "${package_pkgs[@]}") ;;
  clean-root) want=("${clean_root_pkgs[@]}") ;;
  windows) want=("${build_pkgs[@]}" "${windows_pkgs[@]}") ;;
  windows-root) want=("${windows_root_pkgs[@]}") ;;
  *) echo "usage: $0 build|test|bench|package|clean-root|windows|windows-root" >&2; exit 2 ;;
esac

# Node.js comes with the machine; install Debian's where it does not.
if [ "${1:-build}" != build ] && [ "${1:-build}" != clean-root ] && ! command -v npm >/dev/null 2>&1; then want+=(nodejs npm); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# apt's and dpkg's lines are shown only when the install fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { "${SUDO[@]}" apt-get update -qq && \
       "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "could not install: ${missing[*]}" >&2
    exit 1
fi
