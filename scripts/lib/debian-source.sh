# Building a bundled library from Debian's source package: the version the
# machine's Debian release ships, Debian's patches in series order, our own
# patches after them, and a record of what was built from where. Sourced, not
# run, by scripts/build-linux-curl.sh and scripts/build-windows-deps.sh, after
# scripts/lib/apt.sh; the caller defines say() for its messages (standard
# error).
#
# The record lives in the cache prefix:
#   SOURCES     one line per library, tab-separated: library, Debian source
#               package, version built, origin ("debian" or "upstream"), and
#               the note the agent reports beside the library's version
#               (read by cmake/linux-curl.cmake and cmake/windows-deps.cmake;
#               scripts/package.sh takes Built-Using from it)
#   PROVENANCE  the same in one line, for people and the test command's summary
#   .complete   every Debian patch applied or skipped, by name, and the build time

# source_versions NAME URIS: prints "DEBIAN_VERSION UPSTREAM_VERSION" of
# source package NAME, read from `apt-get source --print-uris` output (the
# file name column; the URI is percent-encoded).
source_versions() {
  local name=$1 uris=$2 deb up
  deb=$(grep -o " ${name}_[0-9][^' ]*\.dsc " <<<"$uris" | head -1 | sed "s/^ ${name}_//; s/\.dsc \$//")
  up=$(grep -o " ${name}_[0-9][^' ]*\.orig\.tar\.[a-z0-9]* " <<<"$uris" | head -1 |
    sed "s/^ ${name}_//; s/\.orig\.tar\.[a-z0-9]* \$//")
  [[ -n $deb && -n $up ]] || { say "cannot determine the version of the $name source package"; return 1; }
  echo "$deb $up"
}

# debian_tarball_uri NAME URIS: the URI of NAME's Debian tarball, or nothing.
debian_tarball_uri() {
  grep -o "^'[^']*' ${1}_[^' ]*\.debian\.tar\.[a-z0-9]* " <<<"$2" | head -1 | sed "s/^'//; s/' .*//"
}

# debian_tarball_reachable NAME URIS: whether the mirror serves NAME's Debian
# tarball now (a prefix built from the upstream tarball alone is rebuilt
# once it does).
debian_tarball_reachable() {
  local uri probe ok=1
  uri=$(debian_tarball_uri "$1" "$2")
  [[ -n $uri ]] || return 1
  probe=$(mktemp)
  /usr/lib/apt/apt-helper download-file "$uri" "$probe" >/dev/null 2>&1 && ok=0
  rm -f "$probe"
  return $ok
}

# unpack_source NAME UPSTREAM_VERSION: downloads source package NAME into the
# current folder (apt checks every file against the signed source index) and
# unpacks it into NAME-UPSTREAM_VERSION, with Debian's folder when Debian's
# tarball arrived. Sets source_origin to "debian" or, when the mirror served
# only the upstream tarball, "upstream". Fails when not even that arrived.
unpack_source() {
  local name=$1 up=$2 orig debian
  apt-get source --download-only "$name" >&2 || true
  orig=$(ls "${name}_$up".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1 || true)
  [[ -n $orig ]] || { say "$name: source download failed (not even ${name}_$up.orig.tar.*)"; return 1; }
  debian=$(ls "${name}"_*.debian.tar.* 2>/dev/null | head -1 || true)
  rm -rf "$name-$up"
  mkdir "$name-$up"
  tar xf "$orig" -C "$name-$up" --strip-components=1
  if [[ -n $debian ]]; then
    tar xf "$debian" -C "$name-$up"
    source_origin=debian
  else
    source_origin=upstream
  fi
}

# apply_debian_patches DIR: Debian's patches of the source in DIR in series
# order, up to a line "# Do not add ..." after which only patches for other
# builds of the package follow (curl's GnuTLS and NSS flavours). A patch that
# changes configure.ac or Makefile.am would need autotools to be rerun: it is
# skipped and named on standard error (those are packaging and build flags
# for features the bundled builds leave out). Any other patch that does not
# apply stops the build: most are security fixes. Sets debian_applied and
# debian_skipped (names).
apply_debian_patches() {
  local dir=$1 p
  debian_applied=()
  debian_skipped=()
  while read -r p; do
    if grep -qE '^\+\+\+ \S*(configure\.ac|Makefile\.am)' "$dir/debian/patches/$p"; then
      debian_skipped+=("$p")
      say "skipped Debian patch $p (it changes autotools files)"
    elif (cd "$dir" && patch -p1 --forward --dry-run -s <"debian/patches/$p" >/dev/null 2>&1); then
      (cd "$dir" && patch -p1 --forward -s <"debian/patches/$p" >&2)
      debian_applied+=("$p")
    else
      say "Debian patch does not apply: $p"
      return 1
    fi
  done < <(sed -n '1,/^# Do not add/p' "$dir/debian/patches/series" | grep -v '^#' | grep -v '^[[:space:]]*$' |
    awk '{print $1}')
  say "applied ${#debian_applied[@]} Debian patches, skipped ${#debian_skipped[@]}${debian_skipped[*]:+: ${debian_skipped[*]}}"
}

# apply_own_patches DIR PATCH...: our patches, after Debian's; any that does
# not apply stops the build. Sets own_applied (names).
apply_own_patches() {
  local dir=$1 p
  shift
  own_applied=()
  for p in "$@"; do
    (cd "$dir" && patch -p1 --forward -s <"$p" >&2) || { say "our patch does not apply: $p"; return 1; }
    own_applied+=("$(basename "$p")")
  done
  say "applied ${#own_applied[@]} project patches${own_applied[*]:+: ${own_applied[*]}}"
}

# source_note VERSION ORIGIN OWN_PATCH_COUNT: what the agent reports beside
# the library's version, e.g. "Debian source 7.88.1-10+deb12u15, 5 project
# patches" or "upstream source 3.0.22, Debian patches not applied".
source_note() {
  local note
  if [[ $2 == debian ]]; then
    note="Debian source $1"
  else
    note="upstream source $1, Debian patches not applied"
  fi
  if [[ $3 != 0 ]]; then
    note+=", $3 project patch"
    (($3 > 1)) && note+=es
  fi
  echo "$note"
}

# record_source PREFIX LIBRARY SOURCE_PACKAGE VERSION ORIGIN OWN_PATCH_COUNT:
# adds the library's line, with its source_note, to PREFIX/SOURCES.
record_source() {
  printf '%s\t%s\t%s\t%s\t%s\n' "$2" "$3" "$4" "$5" "$(source_note "$4" "$5" "$6")" >>"$1/SOURCES"
}

# write_provenance PREFIX: PREFIX/PROVENANCE from PREFIX/SOURCES.
write_provenance() {
  awk -F'\t' '{ printf "%s%s: %s", (NR > 1 ? "; " : ""), $1, $5 } END { print "" }' "$1/SOURCES" >"$1/PROVENANCE"
}

# say_provenance PREFIX: the prefix's provenance on standard error, every
# run, so that a build from upstream source is never taken without a word.
say_provenance() {
  say "built from: $(cat "$1/PROVENANCE")"
  if grep -q $'\tupstream\t' "$1/SOURCES"; then
    say "WARNING: $(awk -F'\t' '$4 == "upstream" { printf "%s%s", (n++ ? ", " : ""), $1 }' "$1/SOURCES")" \
      "built from the upstream tarball of the version Debian ships, without Debian's patches" \
      "(the mirror did not serve Debian's tarball)"
  fi
}
