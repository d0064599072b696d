#!/usr/bin/env bash
# Builds static OpenSSL and libcurl (and minizip, below) for
# x86_64-w64-mingw32 from Debian's source packages of the machine's release,
# with Debian's patches, and libcurl with the same recipe as the Linux build
# (our patches from scripts/curl-patches, the same features:
# scripts/lib/curl-recipe.sh). Caches them outside the
# clone keyed by Debian's versions and the recipe, so later runs on the same
# machine return at once and a new Debian revision (a security fix) is built
# on the next run.
#
# Where the mirror serves only the upstream tarball of the version Debian
# ships (it has lacked the security pool's OpenSSL files at times), that is
# built, and said: on standard error at every run, in PROVENANCE and SOURCES
# in the prefix (scripts/lib/debian-source.sh), and in the versions the
# executable reports (cmake/windows-deps.cmake). Such a build is made again
# once Debian's tarball can be had.
#
# Usage: scripts/build-windows-deps.sh            (prints the prefix on stdout)
# Environment:
#   VORTLIN_MINGW_CACHE   cache root (default /var/cache/vortlin-mingw)
#   VORTLIN_CURL_PATCHES  our libcurl patches instead of every
#                         scripts/curl-patches/*.patch (scripts/lib/curl-recipe.sh)
#   JOBS                  parallel make jobs (default: number of cores)
#
# Needs root the first time only (deb-src entry, apt-get update, packages).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

cache_root=${VORTLIN_MINGW_CACHE:-/var/cache/vortlin-mingw}
jobs=${JOBS:-$(nproc)}
host=x86_64-w64-mingw32
say() { echo "build-windows-deps: $*" >&2; }

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/apt.sh"
source "$here/lib/debian-source.sh"
source "$here/lib/curl-recipe.sh"
install_packages_for windows

# The posix thread model is needed for std::thread/std::jthread in the agent.
cc=$host-gcc-posix
command -v "$cc" >/dev/null || { say "missing $cc"; exit 1; }

# One look-up of the three source packages' files.
uris=$(source_package_uris minizip openssl curl)

# zlib's minizip, which writes the support bundle's .zip: Debian's source
# package minizip (the one libminizip-dev is built from) with Debian's
# patches, its library's C files compiled on MinGW's zlib. Cached in a folder
# of its own, keyed by Debian's version; <cache root>/minizip points to the
# current one, where cmake/windows-deps.cmake finds it.
versions=$(source_versions minizip "$uris")
read -r minizip_ver minizip_up <<<"$versions"
minizip_prefix=$cache_root/minizip-$minizip_ver
if [[ ! -f $minizip_prefix/.complete ]]; then
  say "building minizip $minizip_ver"
  minizip_work=$(mktemp -d /tmp/vortlin-minizip-build.XXXXXX)
  (
    cd "$minizip_work"
    unpack_source minizip "$minizip_up"
    [[ $source_origin == debian ]] || { say "Debian's minizip tarball did not arrive: not building"; exit 1; }
    # Its autotools patch only adds build files, which are not used here.
    apply_debian_patches "minizip-$minizip_up"
    cd "minizip-$minizip_up"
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

versions=$(source_versions openssl "$uris")
read -r ssl_deb ssl_up <<<"$versions"
versions=$(source_versions curl "$uris")
read -r curl_deb curl_up <<<"$versions"

recipe=$(cat "$0" "$here"/lib/{debian-source,curl-recipe}.sh "${curl_own_patches[@]}" | sha256sum | cut -c1-12)
prefix=$cache_root/openssl-$ssl_deb-curl-$curl_deb-$recipe
if [[ -f $prefix/.complete ]]; then
  rebuild=()
  while IFS=$'\t' read -r _ package _ origin _; do
    [[ $origin == upstream ]] && debian_tarball_reachable "$package" "$uris" && rebuild+=("$package")
  done <"$prefix/SOURCES"
  if ((${#rebuild[@]} == 0)); then
    say "cached: $prefix"
    say_provenance "$prefix"
    echo "$prefix"
    exit 0
  fi
  say "Debian's tarball of ${rebuild[*]} can be had now: building again with Debian's patches"
  rm -rf "$prefix"
fi

work=$(mktemp -d /tmp/vortlin-mingw-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
rm -rf "$prefix.tmp"
mkdir -p "$prefix.tmp"
start=$SECONDS
details=()

# build_from_source NAME DEBIAN_VERSION UPSTREAM_VERSION LIBRARY [OWN_PATCH...]:
# unpacks NAME with Debian's patches (or says that it could not), applies
# ours, and records where LIBRARY came from; leaves the source in NAME-UPSTREAM.
build_from_source() {
  local name=$1 deb=$2 up=$3 library=$4 version
  shift 4
  say "$name: downloading the source of $deb"
  unpack_source "$name" "$up"
  if [[ $source_origin == debian ]]; then
    say "$name: Debian source $deb"
    apply_debian_patches "$name-$up"
    version=$deb
    details+=("$name $deb (Debian source)"
      "  Debian patches applied: ${debian_applied[*]}"
      "  Debian patches skipped (they change autotools files): ${debian_skipped[*]:-}")
  else
    say "WARNING: $name: the mirror did not serve Debian's tarball of $deb;" \
      "building the upstream tarball of the same version ($up) without Debian's patches"
    version=$up
    details+=("$name $up (upstream source, Debian patches not applied: Debian's tarball of $deb did not arrive)")
  fi
  own_applied=()
  if (($#)); then
    apply_own_patches "$name-$up" "$@"
    details+=("  project patches applied: ${own_applied[*]}")
  fi
  record_source "$prefix.tmp" "$library" "$name" "$version" "$source_origin" "${#own_applied[@]}"
}

build_from_source openssl "$ssl_deb" "$ssl_up" openssl
say "building OpenSSL $ssl_up"
(
  cd "openssl-$ssl_up"
  # The folders OpenSSL reads its configuration, engines and providers from
  # are compiled in, and the service runs as LocalSystem: they must be ones
  # only administrators can write, never a path of this machine (on Windows
  # "/var/cache/..." is C:\var\cache\..., which any user may create). These
  # are OpenSSL's own defaults for Windows: C:/Program Files/OpenSSL and
  # C:/Program Files/Common Files/SSL (written relative to the prefix, as a
  # drive-letter path reads as relative here). The files are installed below
  # a staging folder and copied into the prefix.
  # CC is given without the prefix; Configure prepends the cross prefix, and
  # the posix variant is chosen through the compiler name suffix.
  CC=gcc-posix CXX=g++-posix ./Configure mingw64 --cross-compile-prefix=$host- \
    no-shared no-tests --prefix="C:/Program Files/OpenSSL" --openssldir="../Common Files/SSL" --libdir=lib >&2
  make -j"$jobs" build_libs >&2
  make install_dev DESTDIR="$work/openssl-staging/" >&2
  cp -r "$work/openssl-staging/C:/Program Files/OpenSSL/include" "$work/openssl-staging/C:/Program Files/OpenSSL/lib" \
    "$prefix.tmp/"
  # They name the Windows folders; libcurl's configure finds the files by --with-openssl.
  rm -f "$prefix.tmp"/lib/pkgconfig/{libcrypto,libssl,openssl}.pc
)

build_from_source curl "$curl_deb" "$curl_up" libcurl "${curl_own_patches[@]}"
say "building curl $curl_up"
(
  cd "curl-$curl_up"
  # Patches touching Makefile.inc must not make automake rerun.
  find . -name Makefile.in -exec touch {} +
  # Schannel and SSPI stay out: OpenSSL does TLS, as on Linux; no HTTP/2
  # (Debian has no MinGW build of nghttp2).
  ./configure --host=$host CC=$host-gcc-posix \
    --prefix="$prefix.tmp" --disable-shared --enable-static --disable-dependency-tracking \
    "${curl_features[@]}" --with-openssl="$prefix.tmp" \
    --without-nghttp2 --without-schannel --disable-sspi \
    LIBS="-lcrypt32 -lws2_32 -lbcrypt" >&2
  make -j"$jobs" -C lib >&2
  make -C lib install >&2
  make -C include install >&2
  install -m 644 libcurl.pc "$prefix.tmp/lib/pkgconfig/" 2>/dev/null || true
)

write_provenance "$prefix.tmp"
{
  printf '%s\n' "${details[@]}"
  printf 'built %s in %ss\n' "$(date -u +%FT%TZ)" "$((SECONDS - start))"
} >"$prefix.tmp/.complete"
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
say "built in $((SECONDS - start))s: $prefix"
say_provenance "$prefix"
echo "$prefix"
