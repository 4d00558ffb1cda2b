# zsh -f completion_capture.zsh COMPLETIONS SCRATCH LINE...
#
# What zsh's completion offers at the end of each LINE, as Tab there would
# in an interactive zsh (run on a pseudo-terminal, zsh/zpty) with
# COMPLETIONS on its fpath and compinit run, in SCRATCH/tree. For each LINE,
# "== LINE" and then one line a match, "GROUP:MATCH" in the order they were
# added (GROUP the compadd -J or -V group, "?" for none). Nothing is
# inserted: compadd is wrapped to print what it would add. Messages (such
# as the description of a number to type) are not seen: _message adds them
# with the builtin itself.
zmodload zsh/zpty || { print -u2 "no zsh/zpty"; exit 2 }
compdir=$1 work=$2
shift 2

cat >"$work/setup.zsh" <<SETUP
PS1='' RPS1='' PS2=''
fpath=(${(q)compdir} \$fpath)
autoload -Uz compinit && compinit -u -D
compadd() {
  # Calls that only ask for the matches (-O, -A, -D) are the caller's own.
  if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
    builtin compadd "\$@"
    return
  fi
  local -a __hits __group
  builtin compadd -A __hits "\$@"
  (( \$#__hits )) || return 1
  zparseopts -E -a __group J:=__group V:=__group
  local __h
  for __h in "\$__hits[@]"; do
    print -r -- "<<M>>\${\${__group[-1]:-?}#-[JV]}:\$__h"
  done
  return 0
}
_capture() { print -r -- '<<B>>'; _main_complete; print -r -- '<<E>>'; }
zle -C capture complete-word _capture
bindkey '^I' capture
cd ${(q)work}/tree
SETUP

# Reads from the shell until PATTERN has been seen, into out.
readUntil() {
  local chunk
  integer deadline=$(( SECONDS + 30 ))
  out=
  until [[ $out == *$1* ]]; do
    if zpty -rt z chunk; then
      out+=$chunk
    else
      (( SECONDS < deadline )) || { print -u2 "no answer from zsh: $2"; exit 2 }
      sleep 0.02
    fi
  done
}

local out
zpty z zsh -f -i
zpty -w z "source ${(q)work}/setup.zsh; print -r -- '<<READY''>>'"
readUntil '<<READY>>' "set-up"
for line in "$@"; do
  zpty -n -w z "$line"$'\t'
  readUntil '<<E>>' "$line"
  zpty -n -w z $'\C-u'
  out=${out//$'\r'/}
  print -r -- "== $line"
  print -rl -- ${${(M)${(f)out}:#'<<M>>'*}#'<<M>>'}
done
zpty -d z
