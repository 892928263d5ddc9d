# Sourced by scripts/bench and scripts/hostile: the release build of the
# service and its bench tools, and the helpers both use.

# Builds into build/bench, with what the benchmarks need installed first.
bench_build() {
    scripts/deps.sh bench
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=ON >/dev/null
    cmake --build build/bench >&2
}

say() { echo "== $*" >&2; }
# field NAME TEXT: the value of the first NAME=value in TEXT.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }
free_port() { python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])
PY
}
wait_port() { for _ in $(seq 500); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.01; done; return 1; }
