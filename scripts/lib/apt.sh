# Debian package helpers shared by the set-up, demo and dependency build
# scripts. Sourced, not run. Apt's output goes to standard error, since some
# callers print their result on standard output.

vortlin_package_list=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/debian-packages.txt
vortlin_package_purposes=(build demo test windows)

# Prints, one a line, the packages that scripts/debian-packages.txt lists for
# any of the named purposes, in the list's order. An unknown purpose fails.
debian_packages() {
  local purpose
  for purpose in "$@"; do
    [[ " ${vortlin_package_purposes[*]} " == *" $purpose "* ]] ||
      { echo "unknown package purpose '$purpose' (known: ${vortlin_package_purposes[*]})" >&2; return 1; }
  done
  awk -v wanted=" $* " '
    { sub(/#.*/, "") }
    NF >= 2 { for (i = 2; i <= NF; i++) if (index(wanted, " " $i " ")) { print $1; next } }
  ' "$vortlin_package_list"
}

# Installs those of the named packages that are not installed yet; apt-get
# update runs only then. The project starts its own nginx, sshd and
# Prometheus on loopback and never uses the system services these packages
# enable, which would listen on every address of the machine: those
# installed here are stopped and disabled; services that were there before
# are left as they are.
install_missing_packages() {
  local missing=() new_daemons=() p
  local -A daemon_units=([nginx-light]=nginx.service [openssh-server]=ssh.service [prometheus]=prometheus.service)
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
    missing+=("$p")
    [[ -n ${daemon_units[$p]:-} ]] && new_daemons+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
  if [[ -d /run/systemd/system ]]; then
    for p in "${new_daemons[@]}"; do
      systemctl disable --now "${daemon_units[$p]}" >&2
    done
  fi
}

# Installs what the named purposes need (see debian_packages).
install_packages_for() {
  local packages
  packages=$(debian_packages "$@") || return 1
  # shellcheck disable=SC2086 # one package name a line
  install_missing_packages $packages
}

# Prints the machine's Debian apt entries, deb and deb-src, one a line in
# the one-line form ("deb [signed-by=...] URI SUITE COMPONENT..."), read from
# both forms apt knows: one-line entries in sources.list and
# sources.list.d/*.list, deb822 stanzas in sources.list.d/*.sources. An entry
# is Debian's when its suite is the release's code name or its -updates or
# -security suite and it names no keyring other than Debian's: other vendors
# seldom publish sources, and one missing Sources index fails apt-get update
# as a whole. Stanzas that are disabled or carry their key inline (which the
# one-line form cannot hold) are left out.
#   $1  apt's configuration folder (default /etc/apt)
#   $2  the release's code name (default: VERSION_CODENAME of /etc/os-release)
debian_apt_entries() {
  local etc=${1:-/etc/apt} codename=${2:-} files=() f
  [[ -n $codename ]] || codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $codename ]] || { echo "cannot tell the Debian release (no VERSION_CODENAME in /etc/os-release)" >&2; return 1; }
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources; do
    if [[ -f $f ]]; then files+=("$f"); fi
  done
  ((${#files[@]})) || return 0
  awk -v codename="$codename" '
    function debian(suite, keyring) {
      return (suite == codename || suite == codename "-updates" || suite == codename "-security") &&
             (keyring == "" || keyring ~ /debian-archive-keyring/)
    }
    function emit(line) { if (!(line in seen)) { seen[line] = 1; print line } }
    # deb822: a stanza ends at a blank line or at the end of its file; a
    # field goes on over the lines that start with white space.
    function flush(   t, u, s, nt, nu, ns, types, uris, suites, opts) {
      if (stanza && tolower(field["enabled"]) != "no" && field["signed-by"] !~ /BEGIN PGP/) {
        nt = split(field["types"], types, " "); nu = split(field["uris"], uris, " ")
        ns = split(field["suites"], suites, " ")
        opts = field["signed-by"] == "" ? "" : "[signed-by=" field["signed-by"] "] "
        for (t = 1; t <= nt; t++) for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++)
          if ((types[t] == "deb" || types[t] == "deb-src") && debian(suites[s], field["signed-by"]))
            emit(types[t] " " opts uris[u] " " suites[s] " " field["components"])
      }
      stanza = 0; name = ""
      for (f in field) delete field[f]
    }
    FNR == 1 { flush() }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*#/) next
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      stanza = 1
      if ($0 ~ /^[^ \t]/) {
        name = tolower(substr($0, 1, index($0, ":") - 1)); value = substr($0, index($0, ":") + 1)
        sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value); field[name] = value
      } else if (name != "") field[name] = field[name] " " $0
      next
    }
    {
      sub(/#.*/, "")
      if ($1 != "deb" && $1 != "deb-src") next
      type = $1; rest = $0; sub(/^[ \t]*deb(-src)?[ \t]+/, "", rest); opts = ""; keyring = ""
      if (rest ~ /^\[/) { opts = substr(rest, 1, index(rest, "]")); rest = substr(rest, index(rest, "]") + 1) }
      if (match(opts, /signed-by=[^] \t]+/)) keyring = substr(opts, RSTART + 10, RLENGTH - 10)
      sub(/^[ \t]+/, "", rest); sub(/[ \t]+$/, "", rest); gsub(/[ \t]+/, " ", rest)
      split(rest, w, " ")
      if (debian(w[2], keyring)) emit(type " " (opts == "" ? "" : opts " ") rest)
    }
    END { flush() }
  ' "${files[@]}"
}

# Prints deb-src entries for those of the machine's Debian deb entries
# (debian_apt_entries, same arguments) that have no deb-src twin yet.
missing_deb_src_entries() {
  local entries
  entries=$(debian_apt_entries "$@") || return 1
  awk '
    NF == 0 { next }
    { line = $0; type = $1; sub(/^deb(-src)? /, "", line); rest = line
      if (rest ~ /^\[/) rest = substr(rest, index(rest, "]") + 2)
      if (type == "deb-src") have[rest] = 1; else { debs[++n] = line; keys[n] = rest } }
    END { for (i = 1; i <= n; i++) if (!(keys[i] in have)) { have[keys[i]] = 1; print "deb-src " debs[i] } }
  ' <<<"$entries"
}

# Prints `apt-get source --print-uris` for the named source packages. When
# apt finds none, first adds deb-src twins of those of the machine's Debian
# entries that have none (missing_deb_src_entries), so the versions match the
# release the rest of the build uses, and updates apt's lists; should that
# update fail, the added file is taken out again so apt stays as it was.
source_package_uris() {
  local list=/etc/apt/sources.list.d/vortlin-deb-src.list uris entries
  if uris=$(cd /tmp && apt-get source --print-uris "$@" 2>/dev/null); then
    echo "$uris"
    return 0
  fi
  entries=$(missing_deb_src_entries) || return 1
  if [[ -n $entries ]]; then
    echo "adding $list: deb-src entries beside the machine's Debian deb entries" >&2
    echo "$entries" >"$list"
  fi
  if ! apt-get update >&2; then
    echo "apt-get update failed${entries:+ with the added source entries; removing $list}" >&2
    [[ -z $entries ]] || rm -f "$list"
    return 1
  fi
  if ! uris=$(cd /tmp && apt-get source --print-uris "$@"); then
    echo "apt finds no source package $*: the machine has no Debian entry to take one from" \
         "(see /etc/apt/sources.list and /etc/apt/sources.list.d)" >&2
    return 1
  fi
  echo "$uris"
}
