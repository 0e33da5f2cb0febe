# shellcheck shell=bash
# scripts/lines.sh: what the scripts a person runs print, sourced by them. Their lines fit the
# terminal (80 columns when there is none to ask), and each install step says what it
# installs and why before it starts, and how long it took after.

# Sets `columns` to the width of the terminal on standard output, 80 without one. (Not a
# command substitution: in one, standard output is a pipe.)
terminal_columns() {
  local size
  columns=80
  [ -t 1 ] && { size=$(stty size 2>/dev/null <&3); } 3>&1 || return 0
  if [ "${size#* }" -gt 20 ] 2>/dev/null; then columns=${size#* }; fi
}

# Prints its arguments as one paragraph, broken at spaces to fit the terminal.
say() {
  terminal_columns
  printf '%s\n' "$*" | fold -s -w "$columns" | sed 's/ *$//'
}

# step TITLE TEXT COMMAND...: "== TITLE: TEXT", the command, then how long it took.
step() {
  local title=$1 text=$2 start=$SECONDS
  shift 2
  say "== $title: $text"
  "$@"
  say "== $title: done in $((SECONDS - start)) s"
}
