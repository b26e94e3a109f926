#!/bin/sh
# The manual pages lint clean and render without a warning; the bash
# completion offers the commands, the options and the layouts of the cardset
# built in BUILD.
set -u
src=$1
PATH=$2:$PATH
status=0
for page in "$src"/doc/*.1; do
    if ! out=$(mandoc -T lint -W warning "$page" 2>&1) || [ -n "$out" ]; then
        echo "$page: mandoc says:"; echo "$out"; status=1
    fi
    if ! out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || [ -n "$out" ]; then
        echo "$page: man says:"; echo "$out"; status=1
    fi
done

# What completion offers after the given words (the last one being typed).
offers() {
    bash -c '. "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _cardset; echo "${COMPREPLY[*]}"' \
        "$src/tools/cardset-completion.bash" "$@"
}
expect() {
    want=$1; shift
    got=$(offers "$@")
    [ "$got" = "$want" ] || { echo "completion of '$*': '$got', expected '$want'"; status=1; }
}
expect "export" cardset ex
expect "init import" cardset i
expect "ascii comma mail csv vcard ldif" cardset export --layout ""
expect "comma csv" cardset export --layout c
expect "--layout -o --dir --vcard-version --encoding --skip-damaged --help" cardset export ~ -
expect "--format --strict --truncate --update --help" cardset import ~ -
expect "--layout --help" cardset query ~ greta -
expect "mutt-alias" cardset query ~ --layout ""
expect "--demo --group --help" cardset init -
expect "--node-size --help" cardset make -
expect "upgrade" cardset u
expect "--extended --help" cardset dump ~ -
exit $status
