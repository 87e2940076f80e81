# bash completion for brimlet: the sector writer and its GETHASH, TOLVASK
# and KELVASHE, their option words, the disk designators and file names where
# a file is due. It only looks at the words typed: it opens no disk and reads
# no machine file, so it is quick and safe on any machine.
#
# The program compares keywords and option words in upper case, so a word
# typed in lower case is completed too, to the upper-case word.

_brimlet_designators=(1 2 3 4 5 6 7 8 PM PS SM SS)

# _brimlet_add CANDIDATE...: those that begin with $cur, in any case.
_brimlet_add() {
  local word
  for word; do
    [[ ${word^^} == "${cur^^}"* ]] && COMPREPLY+=("$word")
  done
}

# _brimlet_files [+]: file names; with +, after a leading + (a dump that
# appends).
_brimlet_files() {
  if [[ $1 == + ]]; then
    local name names=() reply=()
    mapfile -t names < <(compgen -f -- "${cur#+}")
    for name in "${names[@]}"; do
      [[ -d $name ]] && name+=/
      reply+=("+$name")
    done
    COMPREPLY+=("${reply[@]}")
    # Quoted as file names are; a folder is a step of the path, not the end
    # of the word.
    compopt -o filenames 2>/dev/null
    [[ ${#reply[@]} -eq 1 && ${reply[0]} == */ ]] && compopt -o nospace 2>/dev/null
  elif declare -F _filedir >/dev/null; then
    _filedir
  else
    local names=()
    compopt -o filenames 2>/dev/null
    mapfile -t names < <(compgen -f -- "$cur")
    COMPREPLY+=("${names[@]}")
  fi
}

_brimlet() {
  # shellcheck disable=SC2034 # prev: filled by _init_completion, not used
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${COMP_WORDS[COMP_CWORD]}
  fi
  COMPREPLY=()

  if ((cword == 1)); then
    _brimlet_add GETHASH TOLVASK KELVASHE --disks --help --version "${_brimlet_designators[@]}"
    [[ $cur ]] && _brimlet_add CHECKFILE FORCE SIGNATURE LOOP
    return
  fi

  local tool=WRITER first=1
  case ${words[1]^^} in
    GETHASH | TOLVASK | KELVASHE)
      tool=${words[1]^^}
      first=2
      ;;
    --DISKS | --HELP | --VERSION) return ;;
  esac

  # The option words of the tool and how many positional words stand
  # before the one being completed; option words may stand anywhere.
  local options=() used=() i word position=0 checkFile=
  case $tool in
    WRITER) options=(CHECKFILE FORCE SIGNATURE LOOP) ;;
    TOLVASK) options=(NOHEADER BACKWARDS BAD00 BADF6) ;;
  esac
  for ((i = first; i < cword; i++)); do
    word=${words[i]^^}
    if [[ $checkFile ]]; then
      checkFile=
    elif [[ " ${options[*]} " == *" $word "* ]]; then
      used+=("$word")
      [[ $word == CHECKFILE ]] && checkFile=1
      [[ $word == BAD00 || $word == BADF6 ]] && used+=(BAD00 BADF6)
    else
      ((position++))
    fi
  done
  # The word after CHECKFILE is its file name, whatever it says.
  if [[ $checkFile ]]; then
    _brimlet_files
    return
  fi
  local left=() option
  for option in "${options[@]}"; do
    [[ " ${used[*]} " == *" $option "* ]] || left+=("$option")
  done

  case $tool:$position in
    GETHASH:0) _brimlet_files ;;
    GETHASH:*) ;;
    *:0) _brimlet_add "${_brimlet_designators[@]}" ;;
    WRITER:4)
      [[ -z $cur || $cur == !* ]] && _brimlet_add '!ZERO' '!F6'
      [[ $cur != !* ]] && _brimlet_files
      ;;
    TOLVASK:5)
      if [[ $cur == +* ]]; then
        _brimlet_files +
      else
        _brimlet_files
      fi
      ;;
    WRITER:[7-9] | WRITER:[1-9][0-9] | TOLVASK:[6-9] | TOLVASK:[1-9][0-9])
      _brimlet_add "${left[@]}"
      ;;
  esac
  # Where a number is due, nothing is offered unless the word begun is an
  # option word.
  if [[ ${#COMPREPLY[@]} -eq 0 && $cur == [A-Za-z]* ]]; then
    _brimlet_add "${left[@]}"
  fi
}

complete -F _brimlet brimlet
