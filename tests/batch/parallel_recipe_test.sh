#!/bin/sh
# The GNU parallel recipe of docs/batches.md, run as written on this machine: the hosts
# file becomes -S : (this machine). Every output must hold the bytes of a
# single run, and a rerun must skip them all.
#   parallel_recipe_test.sh CLI RECIPE_DOC CORPUS
set -eu
cli=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") readme=$2 corpus=$3
command -v parallel >/dev/null 2>&1 || { echo "GNU parallel is not installed"; exit 77; }
[ -d "$corpus/g" ] || { echo "the BMP corpus is not there: $corpus"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "parallel recipe: $*" >&2; exit 1; }

# The recipe: the first sh block after the heading, with -S : for the hosts.
awk '/^# Batches beyond one machine/ { on = 1 } on && /^```sh/ { inside = 1; next } inside && /^```/ { exit } inside' \
  "$readme" | sed 's/--sshloginfile hosts/-S :/' > "$work/recipe.sh"
grep -q "parallel -S :" "$work/recipe.sh" || fail "no recipe found in $readme"

# 120 pictures of the corpus under new names, some with spaces.
mkdir "$work/in"
i=0
while [ $i -lt 120 ]; do
  for f in "$corpus"/g/*.bmp; do
    [ $i -lt 120 ] || break
    case $((i % 3)) in
      0) name="p$i.bmp" ;;
      1) name="page $i.bmp" ;;
      *) name="scan-$i.bmp" ;;
    esac
    cp "$f" "$work/in/$name"
    i=$((i + 1))
  done
done

cd "$work"
PATH=$(dirname "$cli"):$PATH
export PATH
sh ./recipe.sh || fail "the recipe failed"
[ "$(ls out | wc -l)" -eq 120 ] || fail "$(ls out | wc -l) outputs, not 120"
for f in in/*.bmp; do
  "$cli" "$f" --threshold 128 -o single.bmp
  cmp -s single.bmp "out/${f#in/}" || fail "out/${f#in/} differs from a single run"
done

# Rerun: every shard finds its outputs there.
sh ./recipe.sh || fail "the rerun failed"
for f in in/*.bmp; do
  "$cli" "$f" --threshold 128 -o single.bmp
  cmp -s single.bmp "out/${f#in/}" || fail "out/${f#in/} changed on the rerun"
done
echo "parallel recipe: 120 files, every output a single run's bytes"
