# shellcheck shell=bash
# scripts/lines.sh: what the scripts a person runs print, sourced by them. Their lines fit the
# terminal (80 columns when there is none to ask), the build's too, and each install step says
# what it installs and why before it starts, and how long it took after.

# Sets `columns` to the width of the terminal on standard output; without one, to COLUMNS
# where that is set, else 80. (Not a command substitution: in one, standard output is a pipe.)
terminal_columns() {
  local size=
  columns=80
  if [ "${COLUMNS:-}" -gt 20 ] 2>/dev/null; then columns=$COLUMNS; fi
  [ -t 1 ] && { size=$(stty size 2>/dev/null <&3); } 3>&1 || return 0
  if [ "${size#* }" -gt 20 ] 2>/dev/null; then columns=${size#* }; fi
}

# Prints its arguments as one paragraph, broken at spaces to fit the terminal.
say() {
  terminal_columns
  printf '%s\n' "$*" | fold -s -w "$columns" | sed 's/ *$//'
}

# Passes lines another program wrote (standard input to standard output) indented by two
# columns, each broken to fit the terminal: at spaces where it has them, else where it must.
fold_indented() {
  terminal_columns
  fold -s -w "$((columns - 2))" | sed 's/ *$//; s/^/  /'
}

# step TITLE TEXT COMMAND...: "== TITLE: TEXT", the command, then how long it took.
step() {
  local title=$1 text=$2 start=$SECONDS
  shift 2
  say "== $title: $text"
  "$@"
  say "== $title: done in $((SECONDS - start)) s"
}

# Passes a build's output on (standard input to standard output), its lines within the
# terminal's width: ninja's progress lines ("[12/212] Building CXX object ...") cut in the
# middle as ninja itself cuts them on a terminal, and there one line rewritten in place; every
# other line (a tool's message, a compiler's warning or error, CMake's notes) whole, broken at
# spaces to fit. The width is asked again for each line: the window may change while it runs.
fit_build_output() {
  local line keep tty=false shown=false
  [ -t 1 ] && tty=true
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line//$'\r'/}
    terminal_columns
    if [[ $line =~ ^\[[0-9]+/[0-9]+\]\  ]]; then
      if [ "${#line}" -gt "$columns" ]; then
        keep=$(((columns - 3) / 2))
        line="${line:0:keep}...${line:${#line}-(columns - 3 - keep)}"
      fi
      if $tty; then
        printf '\r%s\033[K' "$line"
        shown=true
      else
        printf '%s\n' "$line"
      fi
    else
      # The progress line stays above the message, which names no step of its own.
      if $shown; then
        printf '\n'
        shown=false
      fi
      printf '%s\n' "$line" | fold -s -w "$columns" | sed 's/ *$//'
    fi
  done
  if $shown; then printf '\n'; fi
  return 0
}
