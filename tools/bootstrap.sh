#!/bin/sh
# Checks for the Debian packages the build needs and installs the missing ones
# (as root), or says what to install. Silent and quick when all are present.
# Another apt-get or dpkg at work (a fresh machine often updates itself at
# first boot) is waited for, up to ORVANE_BOOTSTRAP_LOCK_WAIT seconds.
set -e
need="g++ cmake make clang-format libgtest-dev libgmock-dev libncurses-dev tmux libsqlite3-dev sqlite3 libdb-dev liblmdb-dev pkg-config mandoc man-db git python3-vobject khard python3-ldap mutt radicale vdirsyncer"
[ -n "$ORVANE_BOOTSTRAP_EXTRA" ] && need="$need $ORVANE_BOOTSTRAP_EXTRA"
lock_wait=${ORVANE_BOOTSTRAP_LOCK_WAIT:-300}

# A package is present when dpkg has configured it, whatever triggers still
# wait to run for it (triggers-pending, triggers-awaited): its files are in
# place and set up. One unpacked or half-configured is missing: installing it
# configures it.
present() {
  dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null |
    grep -qxE 'installed|triggers-(pending|awaited)'
}

# apt-get update, tried again while another apt-get holds the package lists
# (update does not wait for that lock itself); in English, to tell that case.
update_lists() {
  waited=0
  while ! out=$(LC_ALL=C apt-get update -q 2>&1); do
    case $out in
      *"Could not get lock"*) ;;
      *) printf '%s\n' "$out" >&2; return 1 ;;
    esac
    if [ "$waited" -ge "$lock_wait" ]; then
      printf '%s\n' "$out" >&2
      echo "bootstrap: the package lists stayed locked for $lock_wait s" >&2
      return 1
    fi
    [ "$waited" = 0 ] &&
      echo "bootstrap: another apt-get is updating the package lists; waiting up to $lock_wait s"
    sleep 5
    waited=$((waited + 5))
  done
  printf '%s\n' "$out"
}

missing=""
for pkg in $need; do
  present "$pkg" || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "bootstrap: installing$missing (waiting up to $lock_wait s for another apt-get or dpkg to finish)"
  export DEBIAN_FRONTEND=noninteractive
  update_lists
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout="$lock_wait" $missing
else
  echo "bootstrap: missing packages:$missing"
  echo "install them with: sudo apt-get install$missing"
  exit 1
fi
