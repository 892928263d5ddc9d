#!/bin/bash
# Runs inside a clean root of tests/clean_root/readme.sh, as root, from the
# checkout at /root/corvane. Part readme: the README's first two commands as a
# user types them, what the test stages use, and the js stage with Debian's
# Node and npm; part package: the package built on the workstation, on a root
# of its own; part ci: the README's CI job for a page's tests, as it stands,
# on a root of its own (its steps in /root/ci). Each step says how long it
# took.
# Usage: inside.sh readme|package|ci
set -uo pipefail
cd /root/corvane
passed=0 failed=0
LOGS=/root/logs
mkdir -p "$LOGS"

step() {  # name, then a command that succeeds when the step holds
    local name=$1 t0=${EPOCHREALTIME//[!0-9]/}
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "  ok: $name ($(( (${EPOCHREALTIME//[!0-9]/} - t0) / 1000000 )) s)"
    else
        failed=$((failed + 1))
        echo "FAILED: $name ($(( (${EPOCHREALTIME//[!0-9]/} - t0) / 1000000 )) s)" >&2
    fi
}

# GET path on 127.0.0.1:port with bash alone (the clean root has no curl);
# prints the status line and the body.
http_get() {  # port, path
    local reply
    exec 5<>"/dev/tcp/127.0.0.1/$1" || return 1
    printf 'GET %s HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n' "$2" "$1" >&5
    reply=$(timeout 10 cat <&5)
    exec 5<&-
    printf '%s\n' "${reply%%$'\r'*}" "${reply##*$'\r\n\r\n'}"
}

# scripts/run -mock, verbatim: it builds in the foreground, then the service
# logs its port. Its output is the service's own log lines, after at most an
# "Installing:" and a "Building" line.
run_mock() {
    local log=$LOGS/run.log pid port="" reply ok=0
    scripts/run -mock >"$log" 2>&1 &
    pid=$!
    # A 2-core machine builds for minutes; the wait ends as the port is logged.
    for _ in $(seq 1800); do
        port=$(sed -n 's/^.* Corvane starting on localhost:\([0-9]*\) .*/\1/p' "$log")
        [ -n "$port" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.5
    done
    if [ -z "$port" ]; then
        echo "scripts/run -mock did not start the service:" >&2
        tail -40 "$log" >&2
        kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
        return 1
    fi
    reply=$(http_get "$port" /health)
    [ "$reply" = $'HTTP/1.1 200 OK\n{"status":"ok"}' ] || { echo "GET /health: $reply" >&2; ok=1; }
    kill "$pid"
    wait "$pid" || { echo "the service did not stop cleanly: $?" >&2; ok=1; }
    local noise
    noise=$(grep -vE '^(Installing: |Building build/release/corvane |[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} )' "$log")
    [ -z "$noise" ] || { echo "scripts/run -mock printed more than the service's lines:" >&2; echo "$noise" | head -20 >&2; ok=1; }
    echo "    scripts/run -mock printed $(wc -l <"$log") lines:"
    sed 's/^/      /' "$log"
    return $ok
}

# scripts/test, verbatim, with no stage: its set-up, the packages the tests
# need and the sentinel pcscd with the vpcd driver.
test_setup() {
    local log=$LOGS/test.log
    STAGES=" " scripts/test >"$log" 2>&1 && grep -q "^sentinel pcscd: pid" "$log" &&
        grep -q "survived every stage" "$log" || { tail -40 "$log" >&2; return 1; }
}

# scripts/test's js stage, verbatim, with the Node and npm that the set-up
# installed from Debian.
js_suite() {
    local log=$LOGS/js.log
    STAGES=js scripts/test >"$log" 2>&1 ||
        { grep -E '^not ok|^# (tests|pass|fail|cancelled|skipped) ' "$log" >&2; tail -80 "$log" >&2; return 1; }
    echo "    node $(node --version), npm $(npm --version): $(grep -E '^# (pass|fail|skipped) ' "$log" | tr '\n' ' ')"
}

# The README's CI job: its two checkouts played here (the page's repository,
# examples/page-ci, as the job's folder; the checkout as its corvane/), then
# each run step as the job runs it, in that folder, one after the other.
ci_job() {
    local page=/root/page log=$LOGS/ci.log step
    local uses=$'2: actions/checkout@v4\n3: actions/checkout@v4\n3: with { repository: your-org/corvane, path: corvane }'
    [ "$(cat /root/ci/uses)" = "$uses" ] ||
        { echo "the job checks out something else than the page and corvane/:" >&2; cat /root/ci/uses >&2; return 1; }
    mkdir -p "$page"
    cp -r /root/corvane/examples/page-ci/. "$page/"
    cp -r /root/corvane "$page/corvane"
    for step in /root/ci/step-*.sh; do
        echo "    $(basename "$step" .sh): $(head -1 "$step")"
        (cd "$page" && bash --noprofile --norc -eo pipefail "$step") >>"$log" 2>&1 ||
            { echo "the job's $(basename "$step" .sh) failed:" >&2; tail -60 "$log" >&2; return 1; }
    done
    grep -qE '^# pass [1-9]' "$log" && grep -q '^# fail 0$' "$log" || { tail -40 "$log" >&2; return 1; }
}

# The programs the stages and their tests call, where each one is looked for.
programs() {
    local ok=0 p
    for p in cmake ninja g++ c++ pkg-config clang++ llvm-symbolizer-14 /usr/sbin/pcscd unshare nsenter \
             setpriv mount perl awk chromium firefox-esr node npm systemd-socket-activate systemd-analyze \
             /usr/lib/systemd/systemd systemctl dpkg-deb dpkg-shlibdeps ip strip readelf lintian \
             debootstrap wget /usr/lib/pcsc/drivers/serial/libifdvpcd.so /usr/share/unicode/UnicodeData.txt; do
        if [[ $p == /* ]]; then [ -e "$p" ]; else command -v "$p" >/dev/null; fi ||
            { echo "missing: $p" >&2; ok=1; }
    done
    return $ok
}

# The test build's configuration (GoogleTest, Boost, pcsc-lite, systemd), and
# programs linked with each sanitizer runtime and with libFuzzer.
toolchains() {
    local t=/tmp/toolchains ok=0 san
    mkdir -p $t
    cmake -S . -B $t/build -G Ninja -DCORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=Release >$t/cmake.log 2>&1 ||
        { tail -20 $t/cmake.log >&2; ok=1; }
    echo 'int main() { return 0; }' >$t/main.cpp
    for san in address,undefined thread; do
        clang++ -fsanitize=$san $t/main.cpp -o $t/san && $t/san || { echo "clang++ -fsanitize=$san" >&2; ok=1; }
    done
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >$t/fuzz.cpp
    clang++ -fsanitize=fuzzer,address $t/fuzz.cpp -o $t/fuzz && $t/fuzz -runs=1 >/dev/null 2>&1 ||
        { echo "clang++ -fsanitize=fuzzer" >&2; ok=1; }
    rm -rf $t
    return $ok
}

# The package built on the workstation, installed with apt as the README says
# (its dependencies come from the archive), says its version and serves.
package() {
    local deb version log=$LOGS/package.log pid port="" reply ok=0
    deb=$(ls /root/corvane_*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || { echo "no package was built" >&2; return 1; }
    apt-get update -qq >"$log" 2>&1 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" \
            >>"$log" 2>&1 || { tail -20 "$log" >&2; return 1; }
    version=$(dpkg-deb -f "$deb" Version)
    [ "$(corvane -version 2>&1)" = "corvane $version" ] ||
        { echo "corvane -version: $(corvane -version 2>&1)" >&2; ok=1; }
    corvane -mock -port 0 2>"$LOGS/corvane.log" &
    pid=$!
    for _ in $(seq 100); do
        port=$(sed -n 's/^.* Auto-selected port: \([0-9]*\)$/\1/p' "$LOGS/corvane.log")
        [ -n "$port" ] && break
        sleep 0.1
    done
    reply=$(http_get "${port:-0}" /health)
    [ "$reply" = $'HTTP/1.1 200 OK\n{"status":"ok"}' ] ||
        { echo "GET /health: $reply" >&2; cat "$LOGS/corvane.log" >&2; ok=1; }
    kill "$pid"
    wait "$pid"
    return $ok
}

case ${1:-readme} in
readme)
    step "scripts/run -mock answers /health" run_mock
    step "scripts/test sets up (no stage)" test_setup
    step "the programs the stages call are installed" programs
    step "the test build configures; sanitizers and libFuzzer link" toolchains
    step "the JavaScript suite passes with Debian's Node and npm (STAGES=js scripts/test)" js_suite
    ;;
package)
    step "the package installs with its dependencies, and serves" package
    ;;
ci)
    step "the README's CI job runs a page's test in Chromium against a card script" ci_job
    ;;
esac
echo "part ${1:-readme}: $passed passed, $failed failed"
[ $failed -eq 0 ]
