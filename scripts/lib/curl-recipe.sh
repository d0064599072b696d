# The bundled libcurl's recipe, the same for the Linux build
# (scripts/build-linux-curl.sh) and the Windows one
# (scripts/build-windows-deps.sh): our patches and the features it is built
# with. Sourced, not run.

# Our patches, applied after Debian's (scripts/curl-patches/README.md says
# what each changes and what it was measured to be worth). VORTLIN_CURL_PATCHES
# replaces them with a space-separated list of files, or "none" for Debian's
# build alone (for measuring a patch's worth, in another cache root).
curl_own_patches=()
if [[ -z ${VORTLIN_CURL_PATCHES:-} ]]; then
  curl_own_patches=("$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"/curl-patches/*.patch)
elif [[ $VORTLIN_CURL_PATCHES != none ]]; then
  read -r -a curl_own_patches <<<"$VORTLIN_CURL_PATCHES"
  for i in "${!curl_own_patches[@]}"; do curl_own_patches[i]=$(realpath "${curl_own_patches[i]}"); done
fi

# Only what the agent uses: HTTP and HTTPS, proxies (Basic authentication),
# OpenSSL, zlib, the threaded resolver; not the headers API (every answer's
# headers would be stored a second time for it). HTTP/2 and the trust
# locations are each system's own options.
curl_features=(
  --enable-threaded-resolver --with-openssl --with-zlib
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-manual --disable-docs --disable-ntlm --disable-ntlm-wb
  --disable-alt-svc --disable-hsts --disable-tls-srp --disable-headers-api
  --without-libpsl --without-brotli --without-zstd --without-libssh2 --without-libssh
  --without-libidn2 --without-librtmp --without-gssapi
)
