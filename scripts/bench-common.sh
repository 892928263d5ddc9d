# Sourced by scripts/bench and scripts/hostile: the release build of the
# service, its bench tools and the driver that runs them (bench/driver).

# Builds into build/bench, with what the benchmarks need installed first.
bench_build() {
    scripts/deps.sh bench
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=ON >/dev/null
    cmake --build build/bench >&2
    # The Go peer of case 2 (gorilla's WebSocket, from Debian's packages).
    if command -v go >/dev/null && [ -d /usr/share/gocode/src/github.com/gorilla/websocket ]; then
        (cd bench/go_echo && GOPATH=/usr/share/gocode GO111MODULE=off GOCACHE="$PWD/../../build/bench/go-cache" \
            go build -o ../../build/bench/bench/go_echo .) >&2
    fi
}

BENCH_DRIVER=build/bench/bench/bench_driver
