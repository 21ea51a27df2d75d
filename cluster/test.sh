#!/bin/bash
# Runs the end-to-end tests of the cluster recipes (cluster/*/test.sh), each
# bounded to three minutes, and prints one line per engine with its times,
# then "N passed, N failed, N skipped". A test that cannot run here (not
# root, a package missing) is skipped with its reason; with
# CLUSTER_TEST_REQUIRE=1 a skip counts as a failure. Exits 1 if any failed.
#
#   cluster/test.sh [GLOBESPIN]    (as root; default build/bin/globespin)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
passed=0 failed=0 skipped=0
summary=()
for engine in slurm celery; do
  echo "== $engine"
  log=$(mktemp)
  start=$(date +%s%N)
  timeout -k 10 180 "$here/$engine/test.sh" "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  ms=$((($(date +%s%N) - start) / 1000000))
  times=$(sed -n 's/^\[ *[0-9.]*s\] \(.*\) took \(.*\)$/\1 \2/p' "$log" | paste -sd, - | sed 's/,/, /g')
  case $status in
    0) result=PASS; passed=$((passed + 1)) ;;
    77)
      result="SKIP ($(sed -n 's/^SKIP: //p' "$log"))"
      if [[ ${CLUSTER_TEST_REQUIRE:-0} == 1 ]]; then
        failed=$((failed + 1))
      else
        skipped=$((skipped + 1))
      fi
      ;;
    124 | 137) result="FAIL (out of time)"; failed=$((failed + 1)) ;;
    *) result=FAIL; failed=$((failed + 1)) ;;
  esac
  summary+=("$(printf '%-7s %s in %d.%03d s%s' "$engine" "$result" \
    $((ms / 1000)) $((ms % 1000)) "${times:+ ($times)}")")
  rm -f "$log"
done
echo "== cluster recipes"
printf '%s\n' "${summary[@]}"
echo "cluster: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
