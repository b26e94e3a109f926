#!/bin/sh
# Checks for the Debian packages the build needs and installs the missing ones
# (as root), or says what to install. Silent and quick when all are present.
set -e
need="g++ cmake make clang-format libgtest-dev libgmock-dev libncurses-dev tmux libsqlite3-dev sqlite3 libdb-dev liblmdb-dev pkg-config mandoc man-db git python3-vobject khard python3-ldap mutt"
[ -n "$ORVANE_BOOTSTRAP_EXTRA" ] && need="$need $ORVANE_BOOTSTRAP_EXTRA"
missing=""
for pkg in $need; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then
    missing="$missing $pkg"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "bootstrap: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
else
  echo "bootstrap: missing packages:$missing"
  echo "install them with: sudo apt-get install$missing"
  exit 1
fi
