#!/usr/bin/env bash
# What each of our patches of the bundled libcurl (scripts/curl-patches) is
# worth: the agent linked against Debian's libcurl alone ("debian"), against
# Debian's plus one patch (each patch alone), and plus all of them ("all"),
# measured side by side by `bench.py compare`: agent CPU per request over
# TLS 1.3 at 1 KiB and 64 KiB in interleaved rounds, and with --callgrind N
# instructions per request, which do not depend on the machine's load.
#
#   bash bench/curl-patches.sh [--leave-one-out] [--rounds N] [--seconds S] [--conns N]
#                              [--callgrind N] [--syscalls] [--variant NAME=FILE[,FILE...]] [PATCH...]
#
# PATCH names the patches to measure alone (file names in scripts/curl-patches;
# default: every one). With --leave-one-out the builds are "all" and all but
# each named patch instead, the baseline "all": what a patch adds to the
# others (patches that do the same work show little each that way).
# --variant adds a build with the given patch files (e.g. an earlier set kept
# outside the tree), measured after the others. The variants' libcurl builds and agents live in
# VORTLIN_CURL_VARIANTS (default /var/tmp/vortlin-curl-variants), never in the
# shared cache. Every agent is linked from the same objects (our patches
# change no libcurl header), so libcurl is all that differs between them;
# their /metrics reports the libcurl of the "debian" build's note.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
variants=${VORTLIN_CURL_VARIANTS:-/var/tmp/vortlin-curl-variants}
build=$variants/build
mkdir -p "$variants/agents"

bench_args=()
names=()
leave_one_out=false
extra=()
while (($#)); do
  case $1 in
    --variant) extra+=("$2"); shift 2 ;;
    --rounds | --seconds | --conns | --callgrind) bench_args+=("$1" "$2"); shift 2 ;;
    --syscalls) bench_args+=("$1"); shift ;;
    --leave-one-out) leave_one_out=true; shift ;;
    *) names+=("$1"); shift ;;
  esac
done
if ((${#names[@]} == 0)); then
  for p in scripts/curl-patches/*.patch; do names+=("$(basename "$p")"); done
fi

# The builds talk a lot: their output goes to build.log in the variants folder.
log=$variants/build.log
trap 'echo "failed; see $log" >&2' ERR
curl_build() { VORTLIN_CURL_CACHE=$variants/curl VORTLIN_CURL_PATCHES=$1 bash scripts/build-linux-curl.sh 2>>"$log"; }

base=$(curl_build none)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORTLIN_BUILD_TESTS=OFF \
  -DVORTLIN_CURL_PREFIX="$base" -DVORTLIN_LEAN_LINK=ON >>"$log" 2>&1
cmake --build "$build" -j "$(nproc)" --target vortlin-links-agent vortlin-devgateway vortlin-relay-loadgen >>"$log" 2>&1
link=$(ninja -C "$build" -t commands vortlin-links-agent | tail -1)
[[ $link == *" -o vortlin-links-agent "* && $link == *"$base/lib/libcurl.a"* ]] ||
  { echo "unexpected link command of the agent: $link" >&2; exit 1; }

# variant NAME PREFIX: the agent linked against PREFIX's libcurl, as NAME.
variant() {
  local cmd=${link/" -o vortlin-links-agent "/" -o $variants/agents/$1 "}
  cmd=${cmd//"$base/lib/libcurl.a"/"$2/lib/libcurl.a"}
  (cd "$build" && eval "$cmd") >>"$log" 2>&1
  agents+=(--agent "$1=$variants/agents/$1")
}

for name in "${names[@]}"; do
  [[ -f scripts/curl-patches/$name ]] || { echo "no patch scripts/curl-patches/$name" >&2; exit 1; }
done
agents=()
if $leave_one_out; then
  variant all "$(curl_build "")"
  for name in "${names[@]}"; do
    others=()
    for p in scripts/curl-patches/*.patch; do [[ $(basename "$p") == "$name" ]] || others+=("$root/$p"); done
    variant "all-but-${name%.patch}" "$(curl_build "${others[*]:-none}")"
  done
else
  variant debian "$base"
  for name in "${names[@]}"; do
    variant "${name%.patch}" "$(curl_build "$root/scripts/curl-patches/$name")"
  done
  variant all "$(curl_build "")"
fi
for v in "${extra[@]}"; do
  files=()
  IFS=, read -r -a listed <<<"${v#*=}"
  for f in "${listed[@]}"; do files+=("$(realpath "$f")"); done
  variant "${v%%=*}" "$(curl_build "${files[*]}")"
done

exec /usr/bin/python3 bench/bench.py --build "$build" "${bench_args[@]}" "${agents[@]}" compare
