#!/bin/sh
# Installs the build into a scratch prefix and checks what a user gets there:
# the programs, the desktop entry and icon, and a manual page that says what
# --help says.
#   install_test.sh CMAKE BUILD_DIR VERSION HAS_GUI(0|1)
set -eu

cmake=$1
build=$2
version=$3
has_gui=$4

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
unset DESTDIR
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for f in bin/bmpfx-cli share/applications/bmpfx.desktop \
         share/icons/hicolor/scalable/apps/bmpfx.svg share/man/man1/bmpfx-cli.1; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
if [ "$has_gui" = 1 ]; then
  [ -x "$prefix/bin/bmpfx" ] || fail "bin/bmpfx is not installed"
fi
[ $failures -eq 0 ] || exit 1

# The menu entry starts the installed window with the chosen file and shows
# the installed icon.
entry="$prefix/share/applications/bmpfx.desktop"
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
icon=$(sed -n 's/^Icon=//p' "$entry")
[ "$exec_program" = bmpfx ] || fail "the desktop entry runs '$exec_program', not bmpfx"
[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the desktop entry's icon '$icon' is not installed"
grep -q '^MimeType=.*image/bmp;' "$entry" || fail "the desktop entry does not open image/bmp"

cli="$prefix/bin/bmpfx-cli"

# --version
got=$("$cli" --version)
[ "$got" = "bmpfx-cli $version" ] || fail "--version printed '$got', not 'bmpfx-cli $version'"

# Round trip of a 2x2 24-bit bottom-up picture: red, green / blue, white,
# rows padded to 8 bytes, 2835 pixels per metre.
work="$prefix/work"
mkdir "$work"
printf 'BM\106\0\0\0\0\0\0\0\66\0\0\0' > "$work/in.bmp"
printf '\50\0\0\0\2\0\0\0\2\0\0\0\1\0\30\0\0\0\0\0\20\0\0\0\23\13\0\0\23\13\0\0\0\0\0\0\0\0\0\0' >> "$work/in.bmp"
printf '\0\0\377\0\377\0\0\0\377\0\0\377\377\377\0\0' >> "$work/in.bmp"
bytes() { od -An -v -tx1 -j "$2" -N "$3" "$1" | tr -s ' \n' ' '; }
if "$cli" "$work/in.bmp" -o "$work/out.bmp"; then
  size=$(wc -c < "$work/out.bmp" | tr -d ' ')
  [ "$size" = 70 ] || fail "round trip wrote $size bytes, not 70"
  # size and format (18..33), resolution (38..45), pixel rows (54..69)
  for range in "18 16" "38 8" "54 16"; do
    set -- $range
    [ "$(bytes "$work/in.bmp" "$1" "$2")" = "$(bytes "$work/out.bmp" "$1" "$2")" ] ||
      fail "round trip changed bytes $1..$(($1 + $2 - 1))"
  done
else
  fail "round trip exited with $?"
fi

# The manual page against --help: every option with its text, and the version.
page="$prefix/share/man/man1/bmpfx-cli.1"
# One line per option: its term and its text with spaces collapsed.
help_options() {
  awk '
    /^ +-/ { if (entry != "") print entry; line = $0; sub(/^ +/, "", line)
             entry = line; sub(/  +/, " | ", entry); next }
    entry != "" && /^ / { line = $0; sub(/^ +/, "", line); entry = entry " " line; next }
    { if (entry != "") print entry; entry = "" }
    END { if (entry != "") print entry }' | tr -s ' '
}
page_options() {
  sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/\\&//g' "$page" | awk '
    /^\.TP$/ { if (entry != "") print entry; entry = ""; term = 1; next }
    /^\./ { if (entry != "") print entry; entry = ""; next }
    term { entry = $0 " |"; term = 0; next }
    entry != "" { entry = entry " " $0 }
    END { if (entry != "") print entry }' | tr -s ' '
}
"$cli" --help | help_options > "$work/help.txt"
page_options > "$work/page.txt"
[ -s "$work/help.txt" ] || fail "--help lists no options"
if ! diff -u "$work/help.txt" "$work/page.txt"; then
  fail "the manual page's options differ from --help"
fi
grep -q "^\.TH .*\"bmpfx $version\"" "$page" || fail "the manual page does not name version $version"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "installed into a scratch prefix: programs, desktop entry, icon and manual page are right"
