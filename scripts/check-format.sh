#!/bin/sh
# Fails when a tracked C++ file (.cc, .h) is not laid out as .clang-format
# says, and names each such file. The tree is laid out by Debian's
# clang-format 14; other major versions place some lines differently, so
# with another version, as without clang-format, it only says so and skips
# (exit 77). Outside a git checkout (an exported tarball) the files are
# those under src, tests and fuzz, where the tracked ones are.
# Usage: check-format.sh [SOURCE_DIR]   (CLANG_FORMAT names the tool)
set -u
root=${1:-.}
tool=${CLANG_FORMAT:-clang-format}

if ! command -v "$tool" >/dev/null 2>&1; then
  echo "note: no $tool here, so the layout of the C++ files is not checked" \
    "(Debian: apt install clang-format)"
  exit 77
fi
version=$("$tool" --version)
major=$(printf '%s\n' "$version" | sed -n 's/.*clang-format version \([0-9][0-9]*\)\..*/\1/p')
if [ "$major" != 14 ]; then
  echo "note: $tool is \"$version\", not clang-format 14, which lays out this tree;" \
    "the layout of the C++ files is not checked"
  exit 77
fi

cd "$root" || exit 1
if [ ! -f .clang-format ]; then
  echo "no .clang-format in $(pwd): give the source folder"
  exit 1
fi
if command -v git >/dev/null 2>&1 && listed=$(git ls-files -- '*.cc' '*.h' 2>/dev/null) &&
  [ -n "$listed" ]; then
  from="git ls-files"
else
  listed=$(find src tests fuzz -type f \( -name '*.cc' -o -name '*.h' \) 2>/dev/null | sort)
  from="src, tests and fuzz"
fi
# A tracked file deleted in the working tree is no layout to check.
files=$(printf '%s\n' "$listed" | while IFS= read -r f; do [ -f "$f" ] && printf '%s\n' "$f"; done)
if [ -z "$files" ]; then
  echo "no C++ files found in $(pwd) ($from)"
  exit 1
fi

report=$(printf '%s\n' "$files" | tr '\n' '\0' | xargs -0 "$tool" --dry-run --Werror 2>&1)
status=$?
count=$(printf '%s\n' "$files" | wc -l)
if [ "$status" -eq 0 ]; then
  echo "$count C++ files ($from) follow .clang-format"
  exit 0
fi
failing=$(printf '%s\n' "$report" |
  sed -n 's/^\(.*\):[0-9][0-9]*:[0-9][0-9]*: error: code should be clang-formatted.*/\1/p' |
  sort -u)
if [ -z "$failing" ]; then
  # Not a layout report: the tool itself failed.
  printf '%s\n' "$report"
  exit 1
fi
echo "These C++ files do not follow .clang-format (fix each with $tool -i FILE):"
printf '  %s\n' $failing
echo
printf '%s\n' "$report" | head -n 60
exit 1
