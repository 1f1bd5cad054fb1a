#!/bin/sh
# Builds a libFuzzer target with clang in a build directory of its own (RUK_FUZZ=ON) and runs it for a
# fixed time on its corpus (make fuzz runs every target in turn). New inputs go to a temporary directory;
# the corpus in the tree stays as it is. A crash leaves its input in the build directory (crash-*) and
# fails the run. The targets' scratch files (stores, sockets) go to the temporary directory too, in
# memory where /dev/shm exists: they are written at every input.
#
#   run_fuzz.sh SOURCE_DIR BUILD_DIR [SECONDS [TARGET [CORPUS_DIR]]]
#
# FUZZ_JOBS sets the build's parallelism (default 2).
set -eu

src=$(cd "$1" && pwd)
build=$2
seconds=${3:-30}
target=${4:-pbuf_api_connection_fuzz}
corpus=${5:-$src/tests/fuzz/corpus/$target}
jobs=${FUZZ_JOBS:-2}

command -v clang++ >/dev/null || { echo "run_fuzz.sh: clang++ not found; the fuzz run needs Debian's clang" >&2; exit 1; }

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRUK_FUZZ=ON -DRUK_SANITIZE=OFF >/dev/null
cmake --build "$build" --target "$target" -j "$jobs"

binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
[ -n "$binary" ] || { echo "no $target built" >&2; exit 1; }

work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/corpus" "$work/tmp"
TMPDIR="$work/tmp" "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$build/" "$work/corpus" "$corpus"
