#!/bin/bash
# The bash completion of brimlet, called as bash calls it (COMP_WORDS,
# COMP_CWORD, COMP_LINE, COMP_POINT) for a table of command lines, in a
# folder of known files: once on top of Debian's bash-completion, where it
# is installed, and once alone, as a user who sources the file gets it. A
# `brimlet` first in PATH records any call: completing must run no program.
#   completion_test.sh COMPLETION_FILE
set -u
completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-completion-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

mkdir -p "$scratch/files/dumps" "$scratch/bin"
: >"$scratch/files/sector.bin"
: >"$scratch/files/a b.bin"
cat >"$scratch/bin/brimlet" <<EOF
#!/bin/sh
echo "\$*" >>"$scratch/called"
EOF
chmod +x "$scratch/bin/brimlet"

# The command line typed, the cursor at its end | the completions offered,
# sorted, separated by |.
cases='
brimlet |--disks|--help|--version|1|2|3|4|5|6|7|8|GETHASH|KELVASHE|PM|PS|SM|SS|TOLVASK
brimlet tol|TOLVASK
brimlet --d|--disks
brimlet f|FORCE
brimlet --disks |
brimlet TOLVASK |1|2|3|4|5|6|7|8|PM|PS|SM|SS
brimlet tolvask p|PM|PS
brimlet TOLVASK 1 0 0 1 |
brimlet TOLVASK 1 0 0 1 4 |a b.bin|dumps|sector.bin
brimlet TOLVASK 1 0 0 1 4 +s|+sector.bin
brimlet TOLVASK 1 0 0 1 4 +d|+dumps/
brimlet TOLVASK NOHEADER 1 0 0 1 4 s|sector.bin
brimlet TOLVASK 1 0 0 1 4 out.bin |BACKWARDS|BAD00|BADF6|NOHEADER
brimlet tolvask 1 0 0 1 4 out.bin noheader bad00 |BACKWARDS
brimlet TOLVASK 1 0 n|NOHEADER
brimlet KELVASHE |1|2|3|4|5|6|7|8|PM|PS|SM|SS
brimlet KELVASHE 1 0 0 1 |
brimlet gethash |a b.bin|dumps|sector.bin
brimlet GETHASH s|sector.bin
brimlet GETHASH sector.bin |
brimlet 1 |
brimlet 1 0 f|FORCE
brimlet 1 0 0 1 !|!F6|!ZERO
brimlet 1 0 0 1 s|sector.bin
brimlet 1 0 0 1 sector.bin 100 |
brimlet 1 0 0 1 sector.bin 100 0 |CHECKFILE|FORCE|LOOP|SIGNATURE
brimlet 1 0 0 1 sector.bin 100 0 checkfile |a b.bin|dumps|sector.bin
brimlet 1 CHECKFILE FORCE 0 0 1 sector.bin 100 0 |FORCE|LOOP|SIGNATURE
brimlet FORCE |1|2|3|4|5|6|7|8|PM|PS|SM|SS
'

# Prints the completions of each line of the table, as the table gives them.
complete_table() {
  cd "$scratch/files" || exit 1
  PATH=$scratch/bin:$PATH
  # Whatever these name, completing must not read them.
  export BRIMLET_MACHINE=$scratch/missing.toml BRIMLET_DISK=
  printf '%s\n' "$cases" | while IFS='|' read -r line _; do
    [ -n "$line" ] || continue
    # The words as bash splits them: the last one is the one completed,
    # empty after a blank.
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _brimlet brimlet "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    reply=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' '|')
    printf '%s|%s\n' "$line" "${reply%|}"
  done
}

export cases scratch
failed=0
check() {  # the name of a run, then the file of what it printed
  if ! diff -u <(printf '%s\n' "$cases" | sed '/^$/d') "$2" >"$scratch/diff"; then
    echo "FAIL ($1): expected lines marked -, got +"
    cat "$scratch/diff"
    failed=1
  fi
}

system=/usr/share/bash-completion/bash_completion
if [ -r "$system" ]; then
  bash -c '. "$1"; . "$2"; '"$(declare -f complete_table)"'; complete_table' \
    _ "$system" "$completion" >"$scratch/system.out" 2>"$scratch/system.err"
  check "with bash-completion" "$scratch/system.out"
else
  echo "NOTE: $system is missing (Debian's bash-completion): the run on top of it is left out"
fi
bash --norc -c '. "$1"; '"$(declare -f complete_table)"'; complete_table' \
  _ "$completion" >"$scratch/alone.out" 2>"$scratch/alone.err"
check "alone" "$scratch/alone.out"
cat "$scratch"/*.err
[ -s "$scratch"/system.err ] || [ -s "$scratch"/alone.err ] && failed=1

if [ -e "$scratch/called" ]; then
  echo "FAIL: completing ran brimlet: $(cat "$scratch/called")"
  failed=1
fi
[ "$failed" = 0 ] && echo PASS
exit "$failed"
