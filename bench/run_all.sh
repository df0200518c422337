#!/usr/bin/env bash
# Builds the benchmarks (Release, in a build folder of their own) and runs
# every one in turn, printing each figure under the command that made it.
#
#   bash bench/run_all.sh [--quick]
#
# --quick: shorter runs (for a look, not for bench/README.md's figures).
# Environment: PYTHON (default python3: numpy, scipy, psutil and, for the
# filter benchmark, opencv), CORVANE_BENCH_BUILD (default build/bench-all),
# CORVANE_JOBS (build jobs, default 4). A benchmark that fails is named at
# the end and makes the exit status 1; the others still run.
set -u
cd "$(dirname "$0")/.."
root=$PWD
python=${PYTHON:-python3}
build=${CORVANE_BENCH_BUILD:-build/bench-all}
jobs=${CORVANE_JOBS:-4}
quick=0
[ "${1:-}" = "--quick" ] && quick=1

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
    -DCORVANE_BUILD_TESTS=OFF -DPython_EXECUTABLE="$(command -v "$python")" >"$build.configure.log" 2>&1 &&
    cmake --build "$build" -j"$jobs" >"$build.build.log" 2>&1 || {
    echo "the build failed: see $build.configure.log and $build.build.log" >&2
    exit 1
}
export PYTHONPATH="$root/$build/python"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=()

if [ $quick = 1 ]; then
    min_time=0.1 seconds=2 fleet_seconds=3 fleet_long=5 calls=20000
else
    min_time=0.5 seconds=4 fleet_seconds=10 fleet_long=60 calls=100000
fi

# run NAME COMMAND...: the command, then its output.
run() {
    local name=$1
    shift
    echo
    echo "== $name: $*"
    "$@" || failed+=("$name")
}

# gbench NAME ARGS...: a Google Benchmark program; the bridge's log lines
# (on standard output) go to a file, the figures to the terminal.
gbench() {
    local name=$1
    shift
    echo
    echo "== $name: $build/bench/$name --benchmark_min_time=$min_time $*"
    if "$build/bench/$name" --benchmark_min_time="$min_time" "$@" \
        --benchmark_out="$out/$name.txt" --benchmark_out_format=console >"$out/$name.log" 2>&1; then
        # The figures, without the machine description above them.
        awk '/^Benchmark/ { print prev; show = 1 } show { print } { prev = $0 }' "$out/$name.txt"
    else
        tail -20 "$out/$name.log"
        failed+=("$name")
    fi
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),"\
     "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start; build $build (Release)"

run limits "$python" bench/bench_memory.py
run filters "$python" bench/bench_filters.py --build "$build"
gbench bench_delivery
gbench bench_delivery_filter_calls
gbench bench_ingest
gbench bench_ingest --keep-default-malloc
gbench bench_handout
gbench bench_sensor_getters
run end_to_end "$python" bench/bench_end_to_end.py "$seconds"
run bound_calls "$python" bench/bench_bound_calls.py --calls "$calls"
run record_wait "$build/bench/bench_record_wait"
run point_cloud_file "$python" bench/bench_point_cloud_file.py --build "$build"
run sensor_stream "$python" bench/bench_sensor_stream.py --profiles 1000 --seconds "$seconds"
run record "$python" bench/bench_record.py --dir "$build"
# The browser benchmark needs Chromium and selenium (tools/bootstrap.sh, the test extra).
if command -v chromium >/dev/null 2>&1 && "$python" -c "import selenium, aiohttp" 2>/dev/null; then
    run viewer "$python" bench/bench_viewer.py --rounds 6 --seconds 3
else
    echo "viewer: left out (no chromium, or no selenium and aiohttp for $python)"
fi
# The sweep bounds each store (16 images), so that 16 sensors whose
# consumers fall behind skip images instead of filling the memory; the long
# run at 8 keeps every image (and stops at bench_fleet's memory limit).
run fleet_sweep "$python" bench/bench_fleet.py --sensors 1,2,4,8,16 --seconds "$fleet_seconds" \
    --max-images 16 --no-bandwidth
run fleet_8 "$python" bench/bench_fleet.py --sensors 8 --seconds "$fleet_long" --no-bandwidth
run fleet_8_log_on_stdout "$python" bench/bench_fleet.py --sensors 8 --seconds "$fleet_seconds" \
    --log-to-stdout --no-bandwidth

echo
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "all benchmarks ran"
