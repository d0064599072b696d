#!/usr/bin/env bash
# Builds a trimmed static libcurl (position-independent, for linking into the
# agent) from Debian's own curl source package with Debian's patches, and
# caches it outside the clone keyed by the Debian version, so later runs on
# the same machine return at once and a new Debian revision (a security fix)
# is built on the next run. Our own patches (scripts/curl-patches, applied
# after Debian's, each changing only speed; the one that reuses a recently
# used connection without asking the socket leans on libcurl's own retry of
# a request whose reused connection turns out closed) and this script are
# part of the key too, so a changed recipe is built afresh.
#
# Only what the agent uses: HTTP and HTTPS, proxies, OpenSSL, zlib, HTTP/2
# (nghttp2), the threaded resolver (not the headers API: every answer's
# headers would be stored a second time for it). OpenSSL, nghttp2 and zlib stay the
# system's shared libraries. Everything Debian's libcurl also links (GnuTLS
# through librtmp, LDAP, SASL, Kerberos, libssh2, libidn2, libpsl, brotli,
# zstd) is left out: each loaded library costs resident memory in every
# process even when it is never called.
#
# Usage: scripts/build-linux-curl.sh        (prints the prefix on stdout)
# Environment:
#   VORTLIN_CURL_CACHE  cache root (default /var/cache/vortlin-curl)
#   JOBS                parallel make jobs (default: number of cores)
#
# Needs root the first time only (deb-src entry, apt-get update, packages).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

cache_root=${VORTLIN_CURL_CACHE:-/var/cache/vortlin-curl}
jobs=${JOBS:-$(nproc)}
say() { echo "build-linux-curl: $*" >&2; }

source "$(dirname "$0")/lib/apt.sh"
install_missing_packages build-essential dpkg-dev libssl-dev zlib1g-dev libnghttp2-dev

# The version matches the libcurl the machine's Debian release ships.
uris=$(source_package_uris curl)
# The URI is percent-encoded ("+" as %2b); the file name column is not.
deb_ver=$(grep -o " curl_[0-9][^' ]*\.dsc " <<<"$uris" | head -1 | sed 's/^ curl_//; s/\.dsc $//')
up_ver=$(grep -o "curl_[0-9][^' ]*\.orig\.tar\.gz" <<<"$uris" | head -1 | sed 's/^curl_//; s/\.orig\.tar\.gz$//')
[[ -n $deb_ver && -n $up_ver ]] || { say "cannot determine the curl source version"; exit 1; }

own_patches=("$(cd "$(dirname "$0")" && pwd)"/curl-patches/*.patch)
recipe=$(cat "$0" "${own_patches[@]}" | sha256sum | cut -c1-12)
prefix=$cache_root/$deb_ver-$recipe
if [[ -f $prefix/.complete ]]; then
  say "cached: $prefix"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d /tmp/vortlin-curl-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
say "downloading curl $deb_ver"
apt-get source --download-only curl >&2 || true
orig=curl_$up_ver.orig.tar.gz
debian=$(ls curl_*.debian.tar.xz 2>/dev/null | head -1 || true)
# Without Debian's tarball there are no security fixes: refuse rather than
# ship an unpatched upstream release.
[[ -f $orig && -n $debian ]] || { say "source download failed (need $orig and the Debian tarball)"; exit 1; }

rm -rf "$prefix.tmp"
mkdir -p "$prefix.tmp"
start=$SECONDS
tar xzf "$orig"
cd "curl-$up_ver"
tar xJf "../$debian"

# Debian's patches in series order, up to the marker after which only the
# GnuTLS/NSS flavour patches follow. Patches that change configure.ac or
# Makefile.am would need autotools to be rerun; those (packaging, Kerberos and
# LDAP build flags) are skipped and recorded. Any other patch that does not
# apply stops the build.
applied=()
skipped=()
while read -r p; do
  if grep -qE '^\+\+\+ \S*(configure\.ac|Makefile\.am)' "debian/patches/$p"; then
    skipped+=("$p(autotools)")
  elif patch -p1 --forward --dry-run -s < "debian/patches/$p" >/dev/null 2>&1; then
    patch -p1 --forward -s < "debian/patches/$p" >&2
    applied+=("$p")
  else
    # Most of the series are security fixes: never ship a libcurl that
    # silently lacks one.
    say "Debian patch does not apply: $p"
    exit 1
  fi
done < <(sed -n '1,/^# Do not add/p' debian/patches/series | grep -v '^#' | grep -v '^[[:space:]]*$')
for p in "${own_patches[@]}"; do
  patch -p1 --forward -s < "$p" >&2 || { say "our patch does not apply: $p"; exit 1; }
  applied+=("$(basename "$p")")
done
# Patches touching Makefile.inc must not make automake rerun.
find . -name Makefile.in -exec touch {} +

say "building curl $deb_ver (${#applied[@]} Debian patches applied, ${#skipped[@]} skipped)"
# Debian's hardening flags; separate sections so that the agent's link drops
# the parts of libcurl it never calls.
./configure --prefix="$prefix.tmp" --disable-shared --enable-static --with-pic \
  --disable-dependency-tracking --enable-symbol-hiding --enable-threaded-resolver \
  --with-openssl --with-zlib --with-nghttp2 \
  --with-ca-path=/etc/ssl/certs --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt \
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
  --disable-gopher --disable-mqtt --disable-manual --disable-docs --disable-ntlm --disable-ntlm-wb \
  --disable-alt-svc --disable-hsts --disable-tls-srp --disable-headers-api \
  --without-libpsl --without-brotli --without-zstd --without-libssh2 --without-libssh \
  --without-libidn2 --without-librtmp --without-gssapi \
  CFLAGS="-O2 -g -ffunction-sections -fdata-sections -fstack-protector-strong -Wformat -Werror=format-security" \
  CPPFLAGS="-D_FORTIFY_SOURCE=2" >&2
make -j"$jobs" -C lib >&2
make -C lib install >&2
make -C include install >&2

{
  printf 'curl %s (Debian source), built %s in %ss\n' "$deb_ver" "$(date -u +%FT%TZ)" "$((SECONDS - start))"
  printf 'applied: %s\n' "${applied[*]}"
  printf 'skipped: %s\n' "${skipped[*]:-}"
} > "$prefix.tmp/.complete"
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
say "built in $((SECONDS - start))s: $prefix"
echo "$prefix"
