#!/usr/bin/env bash
# Builds a trimmed static libcurl (position-independent, for linking into the
# agent) from Debian's own curl source package with Debian's patches, and
# caches it outside the clone keyed by the Debian version, so later runs on
# the same machine return at once and a new Debian revision (a security fix)
# is built on the next run. Our own patches (scripts/curl-patches, applied
# after Debian's; its README says what each changes and why it is there) and
# the build recipe are part of the key too, so a changed recipe is built
# afresh. What was built from where is written to PROVENANCE and SOURCES in
# the prefix (scripts/lib/debian-source.sh) and said on standard error.
#
# Only what the agent uses (scripts/lib/curl-recipe.sh, the same for the
# Windows build), with HTTP/2 (nghttp2) here. OpenSSL, nghttp2 and zlib stay
# the system's shared libraries. Everything Debian's libcurl also links
# (GnuTLS through librtmp, LDAP, SASL, Kerberos, libssh2, libidn2, libpsl,
# brotli, zstd) is left out: each loaded library costs resident memory in
# every process even when it is never called.
#
# Usage: scripts/build-linux-curl.sh        (prints the prefix on stdout)
# Environment:
#   VORTLIN_CURL_CACHE    cache root (default /var/cache/vortlin-curl)
#   VORTLIN_CURL_PATCHES  our patches to apply instead of every
#                         scripts/curl-patches/*.patch (scripts/lib/curl-recipe.sh)
#   JOBS                  parallel make jobs (default: number of cores)
#
# Needs root the first time only (deb-src entry, apt-get update, packages).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

cache_root=${VORTLIN_CURL_CACHE:-/var/cache/vortlin-curl}
jobs=${JOBS:-$(nproc)}
say() { echo "build-linux-curl: $*" >&2; }

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/apt.sh"
source "$here/lib/debian-source.sh"
source "$here/lib/curl-recipe.sh"
install_packages_for build

# The version matches the libcurl the machine's Debian release ships.
uris=$(source_package_uris curl)
versions=$(source_versions curl "$uris")
read -r deb_ver up_ver <<<"$versions"

recipe=$(cat "$0" "$here"/lib/{debian-source,curl-recipe}.sh "${curl_own_patches[@]}" | sha256sum | cut -c1-12)
prefix=$cache_root/$deb_ver-$recipe
if [[ -f $prefix/.complete ]]; then
  say "cached: $prefix"
  say_provenance "$prefix"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d /tmp/vortlin-curl-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
say "downloading curl $deb_ver"
unpack_source curl "$up_ver"
# Without Debian's tarball there are no security fixes: refuse rather than
# ship an unpatched upstream release (the system's shared libcurl, which
# Debian keeps patched, is the way without one).
[[ $source_origin == debian ]] || { say "Debian's curl tarball did not arrive: not building"; exit 1; }

rm -rf "$prefix.tmp"
mkdir -p "$prefix.tmp"
start=$SECONDS
apply_debian_patches "curl-$up_ver"
apply_own_patches "curl-$up_ver" "${curl_own_patches[@]}"
cd "curl-$up_ver"
# Patches touching Makefile.inc must not make automake rerun.
find . -name Makefile.in -exec touch {} +

say "building curl $deb_ver"
# Debian's hardening flags; separate sections so that the agent's link drops
# the parts of libcurl it never calls.
./configure --prefix="$prefix.tmp" --disable-shared --enable-static --with-pic \
  --disable-dependency-tracking --enable-symbol-hiding "${curl_features[@]}" --with-nghttp2 \
  --with-ca-path=/etc/ssl/certs --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt \
  CFLAGS="-O2 -g -ffunction-sections -fdata-sections -fstack-protector-strong -Wformat -Werror=format-security" \
  CPPFLAGS="-D_FORTIFY_SOURCE=2" >&2
make -j"$jobs" -C lib >&2
make -C lib install >&2
make -C include install >&2

record_source "$prefix.tmp" libcurl curl "$deb_ver" debian "${#own_applied[@]}"
write_provenance "$prefix.tmp"
{
  printf 'curl %s (Debian source), built %s in %ss\n' "$deb_ver" "$(date -u +%FT%TZ)" "$((SECONDS - start))"
  printf 'Debian patches applied: %s\n' "${debian_applied[*]}"
  printf 'Debian patches skipped (they change autotools files): %s\n' "${debian_skipped[*]:-}"
  printf 'project patches applied: %s\n' "${own_applied[*]:-}"
} >"$prefix.tmp/.complete"
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
say "built in $((SECONDS - start))s: $prefix"
say_provenance "$prefix"
echo "$prefix"
