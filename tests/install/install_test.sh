#!/bin/sh
# A fresh clone, `make install` into a DESTDIR as a packager runs it: every
# file in its place, each manual page renders without warnings, the programs
# run from there; then `make uninstall` takes every file away again.
set -u
src=$(cd "$1" && pwd -P)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
fail() { echo "install test: $*"; exit 1; }

# A checkout owned by another user (root testing someone's clone) is one git
# refuses to read unless its global configuration trusts it: this one does.
printf '[safe]\n\tdirectory = %s\n\tdirectory = %s/.git\n' "$src" "$src" >"$tmp/gitconfig"
export GIT_CONFIG_GLOBAL="$tmp/gitconfig"
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: skipped"; exit 77; }
git clone -q "$src" "$tmp/clone" || fail "git clone failed"
make -C "$tmp/clone" install PREFIX=/usr DESTDIR="$root" JOBS=2 >"$tmp/log" 2>&1 ||
    { cat "$tmp/log"; fail "make install failed"; }

expected="usr/bin/cardset
usr/bin/orvane
usr/bin/peltro
usr/share/bash-completion/completions/cardset
usr/share/man/man1/cardset.1
usr/share/man/man1/orvane.1
usr/share/man/man1/peltro.1"
got=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$expected" ] || fail "installed files:
$got
expected:
$expected"

for page in "$root"/usr/share/man/man1/*.1; do
    out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$out" ] || fail "$page: $out"
done
"$root/usr/bin/orvane" --help | grep -q "^Usage: orvane" || fail "orvane --help does not run"
[ "$("$root/usr/bin/peltro" --version)" = "peltro 1.3" ] || fail "peltro --version"
"$root/usr/bin/cardset" --version | grep -q "^cardset " || fail "cardset --version"
offered=$(PATH="$root/usr/bin:$PATH" bash -c \
    '. "$0" && COMP_WORDS=(cardset export --layout v) COMP_CWORD=3 && _cardset && echo "${COMPREPLY[*]}"' \
    "$root/usr/share/bash-completion/completions/cardset")
[ "$offered" = vcard ] || fail "the installed completion offers '$offered' for --layout v"

make -C "$tmp/clone" uninstall PREFIX=/usr DESTDIR="$root" >"$tmp/log" 2>&1 ||
    { cat "$tmp/log"; fail "make uninstall failed"; }
left=$(find "$root" -type f)
[ -z "$left" ] || fail "make uninstall left: $left"
echo "installed and uninstalled: $(echo "$expected" | wc -l) files"
