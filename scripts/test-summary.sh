#!/bin/sh
# The last line of `make test`: the tests of all its stages summed up, as
# "N passed, N failed, N skipped"; exit code 1 when any failed.
#
#   scripts/test-summary.sh RESULTS STAGE...
#
# For each STAGE, RESULTS holds STAGE.rc, the stage's exit code, and its
# counts: STAGE.xml, ctest's JUnit report, or STAGE.counts, the line
# "PASSED FAILED SKIPPED" (fuzz/run.sh). A test ctest did not run because
# it skipped (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION) or is disabled is
# skipped; one it could not start failed, as ctest's own summary has it. A
# stage that ended with an error but names no failed test (its build
# failed, ctest found no tests) counts as one test failed, and is named on
# a line of its own above.
set -u
[ $# -ge 2 ] || { echo "usage: $0 RESULTS STAGE..." >&2; exit 2; }
results=$1
shift

passed=0
failed=0
skipped=0
for stage in "$@"; do
  counts=""
  if [ -f "$results/$stage.xml" ]; then
    # One <testcase> element a line, its status last; a test that did not
    # run has a <skipped> element on the next line, with the reason.
    counts=$(awk '
      function settle() { if (pending) failed++; pending = 0 }
      /<testcase / {
        settle()
        status = $0
        sub(/.*status="/, "", status)
        sub(/".*/, "", status)
        if (status == "run") passed++
        else if (status == "disabled") skipped++
        else if (status == "notrun") pending = 1
        else failed++
        next
      }
      pending && /<skipped message="SKIP_/ { skipped++; pending = 0; next }
      pending { settle() }
      END { settle(); print passed + 0, failed + 0, skipped + 0 }
    ' "$results/$stage.xml")
  elif [ -f "$results/$stage.counts" ]; then
    counts=$(cat "$results/$stage.counts")
  fi
  p=0 f=0 s=0
  case $counts in
    *[!0-9\ ]* | "") ;;
    *) read -r p f s <<EOF
$counts
EOF
      ;;
  esac
  rc=$(cat "$results/$stage.rc" 2>/dev/null || echo missing)
  if [ "$rc" != 0 ] && [ "$f" = 0 ]; then
    echo "$stage: ended with exit code $rc and no test failed: counted as one failed"
    f=1
  fi
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
