#!/usr/bin/env bash
# Builds static OpenSSL 3.0 and libcurl 7.88 (and minizip, below) for
# x86_64-w64-mingw32 from Debian's source archive and caches them outside the
# clone, keyed by the upstream versions, so later runs on the same machine
# return at once.
#
# Usage: scripts/build-windows-deps.sh            (prints the prefix on stdout)
# Environment:
#   VORTLIN_MINGW_CACHE  cache root (default /var/cache/vortlin-mingw)
#   JOBS                 parallel make jobs (default: number of cores)
#
# Needs root the first time only (deb-src entry, apt-get update, packages).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

cache_root=${VORTLIN_MINGW_CACHE:-/var/cache/vortlin-mingw}
jobs=${JOBS:-$(nproc)}
host=x86_64-w64-mingw32
say() { echo "build-windows-deps: $*" >&2; }

source "$(dirname "$0")/lib/apt.sh"
install_missing_packages g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev

# The posix thread model is needed for std::thread/std::jthread in the agent.
cc=$host-gcc-posix
command -v "$cc" >/dev/null || { say "missing $cc"; exit 1; }

# zlib's minizip, which writes the support bundle's .zip: Debian's source
# package minizip (the one libminizip-dev is built from) with Debian's
# patches, its library's C files compiled on MinGW's zlib. Cached in a folder
# of its own, keyed by Debian's version; <cache root>/minizip points to the
# current one, where cmake/windows-deps.cmake finds it.
minizip_ver=$(source_package_uris minizip | grep -o "minizip_[^' ]*\.dsc" | head -1 | sed 's/^minizip_//; s/\.dsc$//; s/%2[bB]/+/g')
[[ -n $minizip_ver ]] || { say "cannot determine the minizip source version"; exit 1; }
minizip_prefix=$cache_root/minizip-$minizip_ver
if [[ ! -f $minizip_prefix/.complete ]]; then
  say "building minizip $minizip_ver"
  minizip_work=$(mktemp -d /tmp/vortlin-minizip-build.XXXXXX)
  (
    cd "$minizip_work"
    apt-get source --download-only minizip >&2
    tar xf minizip_*.orig.tar.*
    cd minizip
    tar xf ../minizip_*.debian.tar.*
    while read -r p; do
      [[ -z $p || $p == \#* ]] || patch -p1 --forward -s <"debian/patches/$p" >&2
    done <debian/patches/series
    rm -rf "$minizip_prefix.tmp"
    mkdir -p "$minizip_prefix.tmp/lib" "$minizip_prefix.tmp/include/minizip"
    for c in ioapi mztools unzip zip; do "$cc" -O2 -c "$c.c" -o "$c.o" >&2; done
    $host-ar rcs "$minizip_prefix.tmp/lib/libminizip.a" ioapi.o mztools.o unzip.o zip.o
    install -m 644 crypt.h ioapi.h mztools.h unzip.h zip.h "$minizip_prefix.tmp/include/minizip/"
    echo "minizip $minizip_ver built $(date -u +%FT%TZ)" >"$minizip_prefix.tmp/.complete"
  )
  rm -rf "$minizip_work" "$minizip_prefix"
  mv "$minizip_prefix.tmp" "$minizip_prefix"
fi
ln -sfn "minizip-$minizip_ver" "$cache_root/minizip.tmp"
mv -T "$cache_root/minizip.tmp" "$cache_root/minizip"

# Upstream versions of the candidates, read from the orig tarball names.
uris=$(source_package_uris openssl curl)
ssl_ver=$(grep -o "openssl_[0-9][^' ]*\.orig\.tar\.gz" <<<"$uris" | head -1 | sed 's/^openssl_//; s/\.orig\.tar\.gz$//')
curl_ver=$(grep -o "curl_[0-9][^' ]*\.orig\.tar\.gz" <<<"$uris" | head -1 | sed 's/^curl_//; s/\.orig\.tar\.gz$//')
[[ -n $ssl_ver && -n $curl_ver ]] || { say "cannot determine source versions"; exit 1; }
curl_deb=$(grep -o "curl_[^' ]*\.debian\.tar\.xz" <<<"$uris" | head -1 || true)

prefix=$cache_root/openssl-$ssl_ver-curl-$curl_ver
if [[ -f $prefix/.complete ]]; then
  say "cached: $prefix"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d /tmp/vortlin-mingw-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
say "downloading sources (openssl $ssl_ver, curl $curl_ver)"
# The security pool sometimes lacks the .dsc or Debian tarball; the upstream
# tarballs still arrive, and they are what is built.
apt-get source --download-only openssl curl >&2 || true
[[ -f openssl_$ssl_ver.orig.tar.gz && -f curl_$curl_ver.orig.tar.gz ]] ||
  { say "source download failed"; exit 1; }

rm -rf "$prefix.tmp"
mkdir -p "$prefix.tmp"
start=$SECONDS

say "building OpenSSL $ssl_ver"
tar xzf "openssl_$ssl_ver.orig.tar.gz"
(
  cd "openssl-$ssl_ver"
  # CC is given without the prefix; Configure prepends the cross prefix, and
  # the posix variant is chosen through the compiler name suffix.
  CC=gcc-posix CXX=g++-posix ./Configure mingw64 --cross-compile-prefix=$host- \
    no-shared no-tests --prefix="$prefix.tmp" --libdir=lib >&2
  make -j"$jobs" build_libs >&2
  make install_dev >&2
)

say "building curl $curl_ver"
tar xzf "curl_$curl_ver.orig.tar.gz"
(
  cd "curl-$curl_ver"
  # Debian's security fixes for the library; packaging-only patches and the
  # ones that need autotools to be rerun are left out.
  if [[ -n $curl_deb && -f $curl_deb ]]; then
    tar xJf "$curl_deb"
    sed -n '/^# CVE fixes/,/^# Do not add/p' debian/patches/series | grep -v '^#' | grep -v '^$' |
      while read -r p; do
        grep -q '^+++ .*configure\.ac' "debian/patches/$p" && continue
        patch -p1 --forward -s < "debian/patches/$p" >&2
      done
    # Patches touching Makefile.inc must not make automake rerun.
    find . -name Makefile.in -exec touch {} +
  fi
  ./configure --host=$host CC=$host-gcc-posix \
    --prefix="$prefix.tmp" --disable-shared --enable-static \
    --with-openssl="$prefix.tmp" --with-zlib \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
    --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
    --disable-ntlm --disable-docs --without-libpsl --without-brotli --without-zstd \
    --without-libssh2 --without-nghttp2 --without-libidn2 --without-librtmp \
    --without-schannel --disable-sspi --disable-alt-svc \
    LIBS="-lcrypt32 -lws2_32 -lbcrypt" >&2
  make -j"$jobs" -C lib >&2
  make -C lib install >&2
  make -C include install >&2
  install -m 644 libcurl.pc "$prefix.tmp/lib/pkgconfig/" 2>/dev/null || true
)

printf 'openssl %s\ncurl %s\nbuilt %s in %ss\n' "$ssl_ver" "$curl_ver" "$(date -u +%FT%TZ)" \
  "$((SECONDS - start))" > "$prefix.tmp/.complete"
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
say "built in $((SECONDS - start))s: $prefix"
echo "$prefix"
