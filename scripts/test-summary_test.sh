#!/bin/sh
# scripts/test-summary.sh against a report of ctest's own, from a small
# project with a test of every outcome, and against stages that failed
# without a report.
#
#   scripts/test-summary_test.sh scripts/test-summary.sh CMAKE CTEST
set -u
summary=$1
cmake=$2
ctest=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Two pass (one with quotes and status="fail" in its name), two fail (one
# by its exit code, one by its time limit), one cannot be started, which
# ctest counts as failed; two skip (by exit code, by its output), one is
# disabled.
mkdir -p "$work/project"
cat > "$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(outcomes NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME "quoted \"status=\"fail\"\" <&>" COMMAND true)
add_test(NAME fails COMMAND false)
add_test(NAME times_out COMMAND sleep 10)
set_tests_properties(times_out PROPERTIES TIMEOUT 1)
add_test(NAME cannot_start COMMAND /nonexistent/program)
add_test(NAME skips_by_code COMMAND sh -c "exit 77")
set_tests_properties(skips_by_code PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME skips_by_output COMMAND echo "[  SKIPPED ] no tool")
set_tests_properties(skips_by_output PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME disabled COMMAND false)
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
EOF
"$cmake" -S "$work/project" -B "$work/build" > "$work/cmake.log" 2>&1 || {
  cat "$work/cmake.log" >&2
  exit 1
}
mkdir -p "$work/report"
"$ctest" --test-dir "$work/build" --output-junit "$work/report/outcomes.xml" > "$work/ctest.log" 2>&1
echo $? > "$work/report/outcomes.rc"
[ -s "$work/report/outcomes.xml" ] || fail "ctest wrote no report"
# ctest's own count of failures, for the same run.
grep -q ' 3 tests failed out of 7$' "$work/ctest.log" || fail "ctest's summary: $(tail -n 20 "$work/ctest.log")"

# results DIR: stage files, one "NAME CONTENT" a line.
stage_files() {
  dir=$1
  mkdir -p "$dir"
  while read -r name content; do
    printf '%s\n' "$content" > "$dir/$name"
  done
}

# check NAME EXPECTED_CODE EXPECTED_OUTPUT RESULTS STAGE...
check() {
  name=$1 code=$2 expected=$3 results=$4
  shift 4
  output=$(sh "$summary" "$results" "$@" 2>&1)
  got=$?
  [ "$got" = "$code" ] || fail "$name: exit code $got, not $code"
  [ "$output" = "$expected" ] || fail "$name: printed
$output
not
$expected"
}

check "ctest's report" 1 "2 passed, 3 failed, 3 skipped" "$work/report" outcomes

cp "$work/report/outcomes.xml" "$work/report/again.xml"
cp "$work/report/outcomes.rc" "$work/report/again.rc"
stage_files "$work/report" <<'EOF'
fuzz.counts 3 0 0
fuzz.rc 0
EOF
check "stages summed" 1 "7 passed, 6 failed, 6 skipped" "$work/report" outcomes again fuzz

stage_files "$work/green" <<'EOF'
fuzz.counts 3 0 0
fuzz.rc 0
other.counts 10 0 2
other.rc 0
EOF
check "all passed" 0 "13 passed, 0 failed, 2 skipped" "$work/green" fuzz other

# A stage that failed before any test ran: its build, or no tests found.
stage_files "$work/broken" <<'EOF'
fuzz.counts 3 0 0
fuzz.rc 0
asan.rc 2
EOF
check "a stage with no report" 1 "asan: ended with exit code 2 and no test failed: counted as one failed
3 passed, 1 failed, 0 skipped" "$work/broken" fuzz asan
check "a stage that never ran" 1 "lost: ended with exit code missing and no test failed: counted as one failed
3 passed, 1 failed, 0 skipped" "$work/broken" fuzz lost
# Failed tests are not counted twice for the stage's exit code.
stage_files "$work/counted" <<'EOF'
fuzz.counts 1 2 0
fuzz.rc 1
EOF
check "a stage with failed tests" 1 "1 passed, 2 failed, 0 skipped" "$work/counted" fuzz

[ "$failures" = 0 ] || exit 1
echo "all checks passed"
