#!/usr/bin/env bash
# Builds the libFuzzer targets of the auth-import parsers (clang, with address
# and undefined-behaviour sanitizers) against the core sources they use, and
# runs each for a while. A finding stops the run with a non-zero status and
# leaves the input that caused it in the build folder (crash-*, timeout-*).
#
#   tests/fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 20 (the CI run); give e.g. 3600 by hand.
# Targets default to all of them. CXX picks the compiler (default clang++);
# FUZZ_BUILD_DIR the build folder (default build/fuzz); FUZZ_JOBS runs that
# many fuzzing processes per target.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-20}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(curl_command http_request header_gate)
fi
cxx="${CXX:-clang++}"
out="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
jobs="${FUZZ_JOBS:-1}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# What the parsers are built from: nothing else of the core is linked in.
core_sources=(
    src/zorvat/analyzer/drovik/shell_words.cpp
    src/zorvat/analyzer/drovik/curl_options.cpp
    src/zorvat/analyzer/drovik/headers.cpp
    src/zorvat/analyzer/drovik/http_request.cpp
    src/zorvat/base/header_gate.cpp
    src/zorvat/base/library_locks.cpp
    src/zorvat/base/text.cpp
    src/zorvat/base/value.cpp
    src/zorvat/base/value_text.cpp
)

launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(ccache)
fi
common=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"$root/src" $(pkg-config --cflags icu-uc fmt sqlite3))
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
libs=($(pkg-config --libs icu-uc icu-i18n fmt sqlite3) -pthread)

# The objects and the targets build side by side, and the targets then run side
# by side, so the CI run takes about SECONDS_PER_TARGET once, not per target.
objects=()
pids=()
for src in "${core_sources[@]}"; do
    obj="$out/$(echo "$src" | tr '/' '_').o"
    if [ ! -f "$obj" ] || [ "$root/$src" -nt "$obj" ] || [ -n "$(find "$root/src/zorvat" -name '*.hpp' -newer "$obj" -print -quit)" ]; then
        "${launcher[@]}" "$cxx" "${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer-no-link -c "$root/$src" -o "$obj" &
        pids+=($!)
    fi
    objects+=("$obj")
done
for pid in "${pids[@]}"; do wait "$pid"; done

pids=()
for target in "${targets[@]}"; do
    "${launcher[@]}" "$cxx" "${common[@]}" "${sanitize[@]}" -fsanitize=fuzzer "$here/fuzz_$target.cpp" "${objects[@]}" \
        "${libs[@]}" -o "$out/fuzz_$target" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

# More than one job: libFuzzer's own worker processes (their logs go to fuzz-N.log
# in the target's folder work_TARGET of the build folder).
parallel=()
if [ "$jobs" -gt 1 ]; then
    parallel=(-jobs="$jobs" -workers="$jobs")
fi

pids=()
for target in "${targets[@]}"; do
    corpus="$out/corpus_$target"
    mkdir -p "$corpus" "$out/work_$target"
    echo "== fuzz_$target for ${seconds}s"
    cd "$out/work_$target"
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$out/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
            "${parallel[@]}" -print_final_stats=1 \
            -dict="$here/drovik.dict" -artifact_prefix="$out/" \
            "$corpus" "$here/corpus/$target" 2>"$out/fuzz_$target.log" &
    pids+=($!)
done

status=0
for k in "${!targets[@]}"; do
    target="${targets[$k]}"
    if ! wait "${pids[$k]}"; then
        echo "fuzz_$target found a problem; see $out/fuzz_$target.log" >&2
        grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$out/fuzz_$target.log" >&2 || tail -20 "$out/fuzz_$target.log" >&2
        status=1
    else
        grep -E '^Done [0-9]+ runs' "$out/fuzz_$target.log" || true
    fi
done
exit $status
