#!/bin/sh
# tools/bootstrap.sh against stand-ins for dpkg-query, apt-get, id and sleep:
# which package states count as present, what it installs and how, and how
# it waits while another apt-get holds the package lists.
set -u
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fake=$tmp/bin
mkdir "$fake"
status=0

# dpkg-query -W -f=FORMAT PKG: FORMAT for each status of PKG in $tmp/status
# ("PKG STATUS", one line an architecture), or none found.
cat >"$fake/dpkg-query" <<'EOF'
#!/bin/sh
for arg; do
  case $arg in -f=*) format=${arg#-f=} ;; esac
  pkg=$arg
done
found=$(awk -v p="$pkg" '$1 == p { print $2 }' "$FAKE_DIR/status")
[ -n "$found" ] || { echo "dpkg-query: no packages found matching $pkg" >&2; exit 1; }
for st in $found; do
  printf '%b' "$(printf '%s' "$format" |
    sed -e "s/\${db:Status-Status}/$st/g" -e "s/\${Status}/install ok $st/g")"
done
EOF
# apt-get: logs its arguments; update is refused for the lock as many times
# as $tmp/locked says, or fails for another reason when $tmp/offline exists.
cat >"$fake/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_DIR/log"
case " $* " in
  *" update "*)
    [ -e "$FAKE_DIR/offline" ] && { echo "E: Failed to fetch the lists"; exit 100; }
    left=$(cat "$FAKE_DIR/locked")
    if [ "$left" -gt 0 ]; then
      echo $((left - 1)) >"$FAKE_DIR/locked"
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)"
      exit 100
    fi ;;
esac
exit 0
EOF
cat >"$fake/id" <<'EOF'
#!/bin/sh
echo "$FAKE_UID"
EOF
cat >"$fake/sleep" <<'EOF'
#!/bin/sh
echo "sleep $*" >>"$FAKE_DIR/log"
EOF
chmod +x "$fake"/*

# The packages make stress or make fuzz add come from run's extra alone.
unset ORVANE_BOOTSTRAP_EXTRA
need=$(sed -n 's/^need="\(.*\)"$/\1/p' "$src/tools/bootstrap.sh")
[ -n "$need" ] || { echo "no need= line in tools/bootstrap.sh"; exit 1; }

# run NAME UID LOCKED WANT_RC "PKG STATUS"...: bootstrap with the stand-ins as
# user UID, the lists locked for LOCKED tries (offline=yes: the update fails
# otherwise), the packages in $extra added; each needed package installed
# unless a line says otherwise ("absent": dpkg knows it not), two lines of a
# package for two architectures.
offline=no extra=
run() {
  name=$1 uid=$2 locked=$3 want_rc=$4
  shift 4
  : >"$tmp/log"
  echo "$locked" >"$tmp/locked"
  rm -f "$tmp/offline"
  [ "$offline" = yes ] && : >"$tmp/offline"
  printf '%s\n' "$@" >"$tmp/given"
  {
    grep -v ' absent$' "$tmp/given"
    for pkg in $need; do grep -q "^$pkg " "$tmp/given" || echo "$pkg installed"; done
  } >"$tmp/status"
  out=$(FAKE_DIR=$tmp FAKE_UID=$uid ORVANE_BOOTSTRAP_LOCK_WAIT=10 ORVANE_BOOTSTRAP_EXTRA=$extra \
    PATH="$fake:$PATH" sh "$src/tools/bootstrap.sh" 2>&1)
  rc=$?
  if [ "$rc" != "$want_rc" ]; then
    echo "$name: exit $rc, not $want_rc"; echo "$out"; status=1
  fi
}

# expect NAME WHAT TEXT: TEXT is (or with "!" is not) in what bootstrap said
# (out) or in the log of the stand-ins (log).
expect() {
  case $2 in out) text=$out ;; log) text=$(cat "$tmp/log") ;; esac
  case $3 in
    !*) if printf '%s\n' "$text" | grep -qF -- "${3#!}"; then
          echo "$1: $2 holds '${3#!}':"; printf '%s\n' "$text"; status=1
        fi ;;
    *) if ! printf '%s\n' "$text" | grep -qF -- "$3"; then
         echo "$1: $2 lacks '$3':"; printf '%s\n' "$text"; status=1
       fi ;;
  esac
}

# Triggers still to run, or awaited from another package, leave a package
# installed: nothing to do, and nothing said. So does one installed for one
# architecture of two.
run pending 0 0 0 "man-db triggers-pending" "git triggers-awaited" "cmake config-files" \
  "cmake installed"
[ -z "$out" ] || { echo "pending: said: $out"; status=1; }
expect pending log "!apt-get"

# Unpacked, half-configured, gone but for its configuration files, or not
# known at all: installed, with apt waiting for the package lock.
run missing 0 0 0 "man-db half-configured" "tmux unpacked" "khard config-files" "git absent"
expect missing out "bootstrap: installing tmux man-db git khard"
expect missing log \
  "apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=10 tmux man-db git khard"
expect missing log "!sleep"

# A package the caller adds is needed too.
extra="clang glusterfs-server"
run extra 0 0 0 "glusterfs-server absent" "clang installed"
extra=
expect extra log "DPkg::Lock::Timeout=10 glusterfs-server"

# The package lists locked by another apt-get: said once, tried again until
# free, then installed.
run lists-locked 0 2 0 "tmux unpacked"
expect lists-locked out "another apt-get is updating the package lists; waiting up to 10 s"
[ "$(grep -c 'apt-get update' "$tmp/log")" = 3 ] ||
  { echo "lists-locked: not three updates:"; cat "$tmp/log"; status=1; }
expect lists-locked log "apt-get install"

# Locked for longer than the wait: given up, nothing installed.
run lists-stay-locked 0 100 1 "tmux unpacked"
expect lists-stay-locked out "the package lists stayed locked for 10 s"
expect lists-stay-locked log "!apt-get install"

# Another failure of the update is no reason to wait.
offline=yes
run offline 0 0 1 "tmux unpacked"
offline=no
expect offline out "E: Failed to fetch the lists"
expect offline log "!sleep"

# Another user is told what to install.
run user 1000 0 1 "tmux half-configured"
expect user out "install them with: sudo apt-get install tmux"
expect user log "!apt-get"

[ "$status" = 0 ] && echo "bootstrap: every case as expected"
exit "$status"
