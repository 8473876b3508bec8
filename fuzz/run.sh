#!/usr/bin/env bash
# Bounded fuzzing run for CI: every fuzzer for SECONDS seconds each, seeded from the JSON vector
# suites. Exits non-zero when a fuzzer finds a crash, a leak or a broken invariant.
#
#   fuzz/run.sh SECONDS [FUZZER_DIR]
#
# FUZZER_DIR holds the built fuzzers (default: build/fuzzers under the repository root, which is
# where a build configured with -DRODAD_BUILD_FUZZERS=ON into build/ puts them). Inputs that make
# a fuzzer fail are kept in FUZZER_DIR/artifacts.
set -euo pipefail

seconds=${1:?usage: fuzz/run.sh SECONDS [FUZZER_DIR]}
repo=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${2:-$repo/build/fuzzers}
vectors=${VECTORS_DIR:-$repo/../shared/vectors}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fuzzers run side by side, each on a core of its own, their output shown after them in turn.
fuzz_one() {
  local name=$1 fuzzer=$bin_dir/$1 corpus=$work/$1
  mkdir -p "$corpus"
  # Seeds: every JSON document of the parsing and canonicalisation suites that exists here.
  for dir in "$vectors/json_parsing/test_parsing" "$vectors/json_parsing/test_transform" "$vectors/jcs_rfc8785/input"; do
    [[ -d $dir ]] && cp "$dir"/* "$corpus"/ 2>/dev/null || true
  done
  echo "== $name for ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$name-" "$corpus"; then
    mkdir -p "$bin_dir/artifacts"
    for a in "$work/$name"-*; do
      [[ -e $a ]] && cp "$a" "$bin_dir/artifacts/" && echo "artifact kept: $bin_dir/artifacts/$(basename "$a")" >&2
    done
    return 1
  fi
}

names=(json_parse_fuzzer envelope_fuzzer)
for name in "${names[@]}"; do
  if [[ ! -x $bin_dir/$name ]]; then
    echo "missing $bin_dir/$name (configure with -DRODAD_BUILD_FUZZERS=ON and build it)" >&2
    exit 2
  fi
done
pids=()
for name in "${names[@]}"; do
  fuzz_one "$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!names[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$work/${names[$i]}.log"
done
exit $status
