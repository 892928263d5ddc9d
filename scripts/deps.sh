#!/usr/bin/env bash
# Installs the Debian packages a task needs, only those missing.
# Usage: scripts/deps.sh build|test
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
# a network namespace for the client tests.
test_pkgs=("${build_pkgs[@]}" libgtest-dev libgmock-dev pcscd vsmartcard-vpcd clang libclang-rt-14-dev llvm-14
           util-linux mount perl-base mawk chromium unicode-data systemd dpkg iproute2)
# The benchmarks: Google Benchmark for the codec; pcscd, the vpcd driver and
# util-linux (unshare) for the real-reader cases' pcscd of their own.
bench_pkgs=("${build_pkgs[@]}" libbenchmark-dev pcscd vsmartcard-vpcd util-linux mount)

case "${1:-build}" in
  build) want=("${build_pkgs[@]}") ;;
  test) want=("${test_pkgs[@]}") ;;
  bench) want=("${bench_pkgs[@]}") ;;
  # binutils: strip and readelf for the package's binary and its dependencies.
  package) want=("${build_pkgs[@]}" binutils dpkg) ;;
  *) echo "usage: $0 build|test|bench|package" >&2; exit 2 ;;
esac

# Node.js comes with the machine; install Debian's where it does not.
if [ "${1:-build}" != build ] && ! command -v npm >/dev/null 2>&1; then want+=(nodejs npm); fi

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
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
