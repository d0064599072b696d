# Debian package helpers shared by the set-up, demo and dependency build
# scripts. Sourced, not run. Apt's output goes to standard error, since some
# callers print their result on standard output.

# Installs those of the named packages that are not installed yet; apt-get
# update runs only then.
install_missing_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

# Prints `apt-get source --print-uris` for the named source packages. When
# apt knows no source entries, first adds some that mirror the machine's own
# Debian entry, so the versions match the release the rest of the build uses.
source_package_uris() {
  local list=/etc/apt/sources.list.d/vortlin-deb-src.sources base=/etc/apt/sources.list.d/debian.sources uris
  if uris=$(cd /tmp && apt-get source --print-uris "$@" 2>/dev/null); then
    echo "$uris"
    return 0
  fi
  [[ -f $base ]] || { echo "no $base to derive a deb-src entry from" >&2; return 1; }
  echo "adding $list" >&2
  sed 's/^Types:[[:space:]]*deb$/Types: deb-src/' "$base" > "$list"
  apt-get update >&2
  (cd /tmp && apt-get source --print-uris "$@" 2>/dev/null)
}
