#!/usr/bin/env bash
# Runs every libFuzzer target of a KVAT_FUZZ build for a while, starting from the saved
# corpus.  New inputs go to a scratch folder, so the repository's corpus only grows by
# hand (copy an input there when it found something worth keeping).  Stops at the
# first target that crashes, leaks or times out.
set -euo pipefail
build=$(cd "${1:?usage: run-fuzz.sh BUILD_DIR SECONDS}" && pwd)
seconds=${2:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

status=0
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=${exe##*/fuzz_}
  mkdir -p "$scratch/$name"
  echo "== $name: ${seconds}s"
  if ! (cd "$scratch" && "$exe" -max_total_time="$seconds" -print_final_stats=1 "$scratch/$name" "$top/fuzz/corpus/$name" 2>"$scratch/$name.log"); then
    tail -n 40 "$scratch/$name.log"
    echo "fuzz target $name failed; the crashing input is in the log above"
    status=1
    break
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$scratch/$name.log" | sed "s/^/   /"
done
exit $status
