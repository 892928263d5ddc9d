# Sourced by scripts/bench and scripts/hostile: the release build of the
# service, its bench tools and the driver that runs them (bench/driver).

# Builds into build/bench, with what the benchmarks need installed first.
bench_build() {
    scripts/deps.sh bench
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=ON >/dev/null
    cmake --build build/bench >&2
}

BENCH_DRIVER=build/bench/bench/bench_driver
