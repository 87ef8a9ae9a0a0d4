#!/bin/sh
# Writes the manual page of bmpfx-cli from its own --help and --version
# output, so that the page never says anything the program does not.
#   make-manpage.sh CLI OUTPUT
#
# The help text's layout is the source of the page's structure:
#   "Usage: NAME ARGS"            -> SYNOPSIS
#   the paragraphs after it       -> DESCRIPTION
#   "Heading:" alone on a line    -> a section with that heading
#   "Heading: text..."            -> a section holding that paragraph
#   "  -x, --long ARG  text"      -> a tagged paragraph; deeper-indented
#                                    lines continue its text
set -eu

if [ $# -ne 2 ]; then
  echo "usage: make-manpage.sh CLI OUTPUT" >&2
  exit 2
fi
cli=$1
output=$2

help=$("$cli" --help)
version=$("$cli" --version)
case $version in
  "bmpfx-cli "*) version=${version#bmpfx-cli } ;;
  *) echo "make-manpage.sh: unexpected --version output: $version" >&2; exit 1 ;;
esac

tmp="$output.tmp.$$"
trap 'rm -f "$tmp"' EXIT

printf '%s\n' "$help" | awk -v version="$version" '
# Escapes text for roff: backslashes, the hyphens of option-looking words
# and of the program name (they must stay ASCII minus signs so that they
# can be copied), and a control character at the start of a line.
function esc(s,    n, i, words, out, w) {
  gsub(/\\/, "\\e", s)
  n = split(s, words, / /)
  out = ""
  for (i = 1; i <= n; i++) {
    w = words[i]
    if (w ~ /^-/ || w == name) gsub(/-/, "\\-", w)
    out = out (i > 1 ? " " : "") w
  }
  if (out ~ /^[.\047]/) out = "\\&" out
  return out
}
# An option term such as "-o, --output OUTPUT": options in bold, their
# arguments in italics, separators in the regular font.
function term(s,    n, i, words, out, w, sep) {
  n = split(s, words, / +/)
  out = ""
  for (i = 1; i <= n; i++) {
    w = words[i]
    sep = ""
    if (w ~ /,$/) { sep = ","; w = substr(w, 1, length(w) - 1) }
    if (w ~ /^-/) { gsub(/-/, "\\-", w); w = "\\fB" w "\\fR" }
    else w = "\\fI" w "\\fR"
    out = out (i > 1 ? " " : "") w sep
  }
  return out
}
function paragraph() { if (!fresh) print ".PP"; fresh = 1 }
BEGIN {
  print ".\\\" Generated from the output of bmpfx-cli --help; do not edit."
  print ".TH BMPFX\\-CLI 1 \"\" \"bmpfx " version "\" \"User Commands\""
  print ".SH NAME"
  print "bmpfx\\-cli \\- threshold and rotate BMP, PNG, TIFF and JPEG pictures from the command line"
  fresh = 1
}
NR == 1 && /^Usage: / {
  sub(/^Usage: +/, "")
  name = $1
  sub(/^[^ ]+ */, "")
  print ".SH SYNOPSIS"
  print "\\fB" esc(name) "\\fR " esc($0)
  print ".SH DESCRIPTION"
  fresh = 1
  next
}
/^$/ { inOption = 0; blank = 1; next }
/^[A-Z][A-Za-z ]*:$/ {
  heading = toupper(substr($0, 1, length($0) - 1))
  print ".SH " heading
  fresh = 1; inOption = 0; blank = 0
  next
}
blank && /^[A-Z][A-Za-z ]*: / {
  heading = $0; sub(/:.*/, "", heading)
  text = $0; sub(/^[^:]*: +/, "", text)
  print ".SH " toupper(heading)
  print esc(text)
  fresh = 0; inOption = 0; blank = 0
  next
}
/^ +-/ {
  line = $0
  sub(/^ +/, "", line)
  # The term ends where two or more spaces start the description.
  if (match(line, /   */)) {
    t = substr(line, 1, RSTART - 1)
    d = substr(line, RSTART + RLENGTH)
  } else {
    t = line; d = ""
  }
  print ".TP"
  print term(t)
  if (d != "") print esc(d)
  fresh = 0; inOption = 1; blank = 0
  next
}
inOption && /^ / {
  line = $0; sub(/^ +/, "", line)
  print esc(line)
  next
}
{
  line = $0; sub(/^ +/, "", line)
  if (blank) paragraph()
  print esc(line)
  fresh = 0; blank = 0
}
' > "$tmp"

mv "$tmp" "$output"
trap - EXIT
