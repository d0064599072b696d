#!/usr/bin/env bash
# The README's first command where nothing was installed before: a minimal
# Debian root made with `mmdebstrap --variant=minbase`, given the machine's
# own Debian apt sources with their source entries (in the one-line form of
# such roots), the committed tree copied in, and `bash scripts/demo.sh` run in
# it as root, as the README says. Passes when
#   - the public address http://demo.localhost:8000/ answers 200 with the
#     demo page and the admin page answers 200,
#   - the running agent has the bundled libcurl linked in, not the system's,
#   - after a Ctrl-C (SIGINT to the demo's process group, as a terminal sends
#     it) the demo ends, no process of the demo is left and no mount of the
#     root remains.
# Everything runs in a mount and PID namespace of its own, and the root lives
# in memory (tmpfs) mounted there only, so that whatever becomes of this
# script (a failure, the time limit, a kill) the kernel takes the root, its
# mounts and its processes with the namespace. Downloads may be served from
# the machine's apt archive cache, mounted as the lower, read-only layer of an
# overlay (a cache only: nothing is installed before the demo).
# The demo binds its fixed loopback ports on this machine (the root shares
# its network), so they must be free.
#
# Usage: scripts/ci/clean_machine.sh
# Environment:
#   CLEAN_MACHINE_SECONDS       time limit of the whole stage (default 900)
#   CLEAN_MACHINE_DROP_PACKAGE  take this package out of the copy's package
#                               list (scripts/debian-packages.txt), to see the
#                               stage fail as it must when the list lacks one
#   CLEAN_MACHINE_NO_DEB_SRC    1: give the root the deb entries only, as
#                               mmdebstrap's own roots have them, to see the
#                               demo derive the source entries it needs
#   CLEAN_MACHINE_LOG           the full log (default build/clean-machine.log)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$root/scripts/lib/apt.sh"
self=$root/scripts/ci/clean_machine.sh
suite=bookworm
checkout=/root/vortlin-links-agent
ports=(7001 8000 8081 7075)
say() { log "clean-machine: $*"; }
fail() { say "FAILED: $*" >&2; exit 1; }

# --- inside the namespaces (pid 1 of a PID namespace, private mounts) --------

# Prints the PIDs of the processes whose root folder is the Debian root.
processes_in_root() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/root" 2>/dev/null) == "$rootfs" ]] && echo "${p#/proc/}"
  done
  return 0
}

# The processes still in the root after up to 10 s: the kernel may still be
# ending them after a signal or the namespace's end. Nothing when none is left.
processes_left_in_root() {
  local left
  for _ in $(seq 1 20); do
    left=$(processes_in_root)
    [[ -z $left ]] && break
    sleep 0.5
  done
  echo "$left"
}

mounts_under() { findmnt -rn -o TARGET | grep -E "^$1(/|$)" || true; }

# The machine's downloaded packages as the root's apt cache: an overlay with
# the machine's cache below, read only, and what apt adds or removes in
# memory above, so the machine's cache stays as it is.
#   $1  the root   $2  a fresh folder in memory for the overlay's upper layer
mount_apt_cache() {
  local archives=$1/var/cache/apt/archives
  mkdir -p "$archives" "$2/upper" "$2/work"
  mount -t overlay vortlin-apt-cache -o "lowerdir=/var/cache/apt/archives,upperdir=$2/upper,workdir=$2/work" "$archives"
}

inside() {
  work=$1
  rootfs=$work/memory/root
  local logfile=$work/demo.log
  # The root lives in memory, in a file system of this mount namespace only:
  # faster than the disk, and gone with the namespace whatever happens.
  mount -t tmpfs -o mode=0755 vortlin-clean-machine "$work/memory"
  mkdir -p "$rootfs"

  say "making a minimal Debian $suite root (mmdebstrap --variant=minbase) in $rootfs"
  if [[ ${CLEAN_MACHINE_NO_DEB_SRC:-0} == 1 ]]; then
    debian_apt_entries | grep '^deb ' >"$work/sources.list" || true
  else
    { debian_apt_entries; missing_deb_src_entries; } >"$work/sources.list"
  fi
  grep -q '^deb ' "$work/sources.list" || fail "the machine has no Debian apt entries to give the root"
  sed 's/^/  /' "$work/sources.list"
  mmdebstrap --variant=minbase --mode=root --format=directory \
    --setup-hook="bash '$self' --mount-apt-cache \"\$1\" '$work/memory/cache-setup'" \
    --customize-hook='umount "$1/var/cache/apt/archives"' \
    "$suite" "$rootfs" - <"$work/sources.list" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -40 "$work/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
  say "root made; installed: $(chroot "$rootfs" dpkg-query -W -f='.\n' | wc -l) packages (minbase)"

  mkdir -p "$rootfs$checkout"
  git -C "$root" archive --format=tar HEAD | tar -x -C "$rootfs$checkout"
  say "copied the committed tree ($(git -C "$root" rev-parse --short HEAD)) to $checkout"
  if [[ -n ${CLEAN_MACHINE_DROP_PACKAGE:-} ]]; then
    local list=$rootfs$checkout/scripts/debian-packages.txt
    grep -q "^${CLEAN_MACHINE_DROP_PACKAGE}[[:space:]]" "$list" ||
      fail "CLEAN_MACHINE_DROP_PACKAGE: $CLEAN_MACHINE_DROP_PACKAGE is not in the package list"
    sed -i "/^${CLEAN_MACHINE_DROP_PACKAGE}[[:space:]]/d" "$list"
    say "took $CLEAN_MACHINE_DROP_PACKAGE out of the copy's package list (the stage must now fail)"
  fi
  mount_apt_cache "$rootfs" "$work/memory/cache-demo"

  mount -t proc proc "$rootfs/proc"
  mount --rbind /sys "$rootfs/sys"
  mount --rbind /dev "$rootfs/dev"

  # A shell of its own session, so its process group is the demo's alone, as
  # a terminal's foreground job; SIGINT as a terminal leaves it (a job started
  # with & here would ignore it). A clean root login environment.
  say "running 'bash scripts/demo.sh' in the root (log: $CLEAN_MACHINE_LOG)"
  setsid env --default-signal=INT chroot "$rootfs" /usr/bin/env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd $checkout && exec bash scripts/demo.sh" >"$logfile" 2>&1 </dev/null &
  local demo=$!
  local status=0
  check_demo "$demo" "$logfile" || status=1
  if kill -0 "$demo" 2>/dev/null; then
    stop_demo "$demo" || status=1
  fi

  umount -R "$rootfs/dev" "$rootfs/sys" "$rootfs/proc" "$rootfs/var/cache/apt/archives" || true
  local left
  left=$(mounts_under "$rootfs")
  [[ -z $left ]] || { say "FAILED: mounts left under the root: $left" >&2; status=1; }
  umount "$work/memory" || true
  return $status
}

# Waits until the demo says it is running (its banner comes only once its own
# check of the public address has passed) or ends; checks the page, the admin
# page and the libcurl the agent runs with.
check_demo() {
  local demo=$1 logfile=$2 code
  until grep -q "Vortlin Links demo is running" "$logfile"; do
    if ! kill -0 "$demo" 2>/dev/null; then
      wait "$demo" && code=0 || code=$?
      tail -60 "$logfile" >&2
      say "FAILED: the demo ended (status $code) before it said it was running" >&2
      return 1
    fi
    sleep 0.5
  done
  say "the demo is running; its output:"
  sed -n '/Vortlin Links demo is running/,$p' "$logfile" | sed 's/^/  /'

  local body
  body=$(mktemp)
  code=$(curl -sS -o "$body" -w '%{http_code}' --max-time 10 http://demo.localhost:8000/)
  [[ $code == 200 ]] || { say "FAILED: http://demo.localhost:8000/ answered $code" >&2; return 1; }
  grep -q "Hola desde el servicio local" "$body" ||
    { say "FAILED: http://demo.localhost:8000/ answered 200 without the demo page" >&2; return 1; }
  code=$(curl -sS -o "$body" -w '%{http_code}' --max-time 10 http://127.0.0.1:7075/)
  [[ $code == 200 ]] && grep -q "<title>VORTLIN LINKS</title>" "$body" ||
    { say "FAILED: the admin page http://127.0.0.1:7075/ answered $code without the page" >&2; return 1; }
  rm -f "$body"
  say "public address: 200 with the demo page; admin page: 200"

  local p agent=
  for p in $(processes_in_root); do
    [[ $(readlink "/proc/$p/exe" 2>/dev/null) == */build-demo/vortlin-links-agent ]] && agent=$p
  done
  [[ -n $agent ]] || { say "FAILED: no agent process in the root" >&2; return 1; }
  if grep -q 'libcurl\.so' "/proc/$agent/maps"; then
    say "FAILED: the demo's agent runs with the system's shared libcurl, not the bundled one:" >&2
    grep -m1 'libcurl\.so' "/proc/$agent/maps" >&2
    grep -A4 "WARNING: the trimmed libcurl" "$logfile" >&2 || true
    return 1
  fi
  grep -q "libcurl: *bundled" "$logfile" ||
    { say "FAILED: the demo does not report the bundled libcurl" >&2; return 1; }
  say "the agent runs with the bundled libcurl (no libcurl.so mapped)"
}

# The Ctrl-C path: SIGINT to the demo's process group; the demo must end and
# leave no process behind.
stop_demo() {
  local demo=$1 code
  say "sending SIGINT to the demo's process group"
  kill -INT -- "-$demo"
  for _ in $(seq 1 120); do kill -0 "$demo" 2>/dev/null || break; sleep 0.5; done
  if kill -0 "$demo" 2>/dev/null; then
    say "FAILED: the demo did not end within 60 s of SIGINT" >&2
    return 1
  fi
  wait "$demo" && code=0 || code=$?
  say "the demo ended with status $code"
  local left
  left=$(processes_left_in_root)
  if [[ -n $left ]]; then
    say "FAILED: processes of the demo left after the interrupt:" >&2
    ps -o pid,args -p "$(tr '\n' ',' <<<"$left" | sed 's/,$//')" >&2 || true
    return 1
  fi
  say "no process of the demo is left"
}

# --- on the machine ----------------------------------------------------------

# Prints the first $1 processors this process may run on, as taskset takes them.
first_cpus() {
  local list part c out=()
  list=$(taskset -pc $$ | sed 's/.*: //')
  for part in ${list//,/ }; do
    for ((c = ${part%-*}; c <= ${part#*-} && ${#out[@]} < $1; c++)); do out+=("$c"); done
  done
  local IFS=,
  echo "${out[*]}"
}

# Removes the work folder, never through a mount: a bind-mounted system
# folder below it would be emptied too.
remove_work() {
  [[ -n ${work:-} && -d $work ]] || return 0
  local left
  left=$(mounts_under "$work")
  if [[ -n $left ]]; then
    say "unmounting what is left under $work: $left" >&2
    umount -R -l $left 2>/dev/null || true
  fi
  left=$(mounts_under "$work")
  if [[ -n $left ]]; then
    say "FAILED: mounts left under $work, which is kept: $left" >&2
    return 1
  fi
  rm -rf --one-file-system "$work"
}

main() {
  [[ $EUID == 0 ]] || fail "needs root (mmdebstrap, chroot)"
  local tool
  for tool in mmdebstrap unshare findmnt taskset git curl ss; do
    command -v "$tool" >/dev/null || fail "no $tool: bash scripts/install-deps.sh test"
  done
  local port busy=()
  for port in "${ports[@]}"; do
    ss -Hltn "sport = :$port" | grep -q . && busy+=("$port")
  done
  if ((${#busy[@]})); then
    ss -Hltnp "$(printf 'sport = :%s or ' "${busy[@]}" | sed 's/ or $//')" >&2 || true
    fail "the demo's ports ${ports[*]} must be free on this machine; in use: ${busy[*]} (above)"
  fi

  limit=${CLEAN_MACHINE_SECONDS:-900}
  CLEAN_MACHINE_LOG=${CLEAN_MACHINE_LOG:-$root/build/clean-machine.log}
  export CLEAN_MACHINE_LOG
  mkdir -p "$(dirname "$CLEAN_MACHINE_LOG")"
  work=$(mktemp -d /var/tmp/vortlin-clean-machine.XXXXXX)
  mkdir "$work/memory"
  trap 'status=$?; remove_work || status=1; exit $status' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  # As many processors as the other stages use (scripts/ci/lib.sh), so the
  # stage takes here the time it takes on a machine of that size.
  local cpus
  cpus=$(first_cpus "$jobs")
  say "limit ${limit}s, processors $cpus"
  local status=0
  # --kill-child: should timeout (or anything) end unshare, the namespace's
  # first process gets SIGKILL and the kernel ends every other one with it.
  # --foreground: a Ctrl-C of this script reaches unshare too.
  taskset -c "$cpus" timeout --foreground --kill-after=30 "$limit" \
    unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    bash "$self" --inside "$work" || status=$?
  cp "$work/demo.log" "$CLEAN_MACHINE_LOG" 2>/dev/null || true
  cat "$work/mmdebstrap.log" >>"$CLEAN_MACHINE_LOG" 2>/dev/null || true
  ((status != 124 && status != 137)) || say "FAILED: the time limit of ${limit}s was reached" >&2

  # What the namespace's end must have taken with it, seen from the machine.
  rootfs=$work/memory/root
  local left
  left=$(processes_left_in_root)
  [[ -z $left ]] || { say "FAILED: processes left in the root: $left" >&2; kill -9 $left 2>/dev/null || true; status=1; }
  left=$(mounts_under "$work")
  [[ -z $left ]] || { say "FAILED: mounts left under $work: $left" >&2; status=1; }
  ((status == 0)) && say "passed" || say "failed (full log: $CLEAN_MACHINE_LOG)" >&2
  return "$status"
}

case ${1:-} in
  --inside) inside "$2" ;;
  --mount-apt-cache) mount_apt_cache "$2" "$3" ;;
  *) main ;;
esac
