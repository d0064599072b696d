#!/usr/bin/env bash
# Builds an installable package.
#
#   bash scripts/package.sh deb   ->  dist/vortlin-links-agent_<version>_amd64.deb
#   bash scripts/package.sh msi   ->  dist/VortlinLinksAgent-<version>-x64.msi
#
# deb: from the main build's executable. BUILD names the build folder
# (default: build; a Ninja build, whose link of the agent names what goes
# into Built-Using). When its executable is missing, the shipped build
# (scripts/test.sh's build stage) is made first. The systemd unit comes from
# the same template the agent's "install" command writes.
# msi: from the Windows build's executable with msitools' wixl. WINDOWS_BUILD
# names its folder (default: build-windows; built with scripts/build-windows.sh
# when the executable is missing). MSI_EXE and MSI_VERSION package another
# executable or version number, OUT another file name (the tests build an
# older package to upgrade from).
# The package files live in packaging/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
agent=$build/vortlin-links-agent

usage() {
  echo "usage: bash scripts/package.sh deb|msi" >&2
  exit 2
}

ensure_agent() {
  if [[ ! -x $agent ]]; then
    [[ $build == build ]] || { echo "no executable at $agent" >&2; exit 1; }
    STAGES=build bash scripts/test.sh >&2
  fi
  version=$("$agent" -version | sed -n 's/^Vortlin Links Agent v//p')
  [[ -n $version ]] || { echo "cannot read the version of $agent" >&2; exit 1; }
}

# fill TEMPLATE NAME=VALUE...: the template with every {{NAME}} replaced.
fill() {
  local text
  text=$(cat "$1")
  shift
  local pair
  for pair in "$@"; do
    text=${text//"{{${pair%%=*}}}"/"${pair#*=}"}
  done
  printf '%s\n' "$text"
}

# The unit of the package, written as "install" writes it for the default
# configuration path (tests/package checks that the two agree).
package_unit() {
  fill packaging/linux/VortlinLinksAgent.service.in \
    "EXEC_START=/usr/bin/vortlin-links-agent service -config /var/lib/VortlinLinks/config.json" \
    "ACCOUNT=DynamicUser=yes
StateDirectory=VortlinLinks
StateDirectoryMode=0700"
}

# The Debian source packages of what the link put into the agent, as
# "source (= version)" items, one per line: the static archives the linker
# is given, and libstdc++ and the unwinder for -static-libstdc++ and
# -static-libgcc. A bundled library names its source in its prefix's SOURCES
# (scripts/lib/debian-source.sh); any other archive's package is looked up in
# dpkg's database. glibc's start files and libc_nonshared.a, which every
# program holds, are not named (Debian names them for no package).
static_sources() {
  [[ -f $build/build.ninja ]] || { echo "$build is no Ninja build: cannot read the agent's link" >&2; return 1; }
  local link cxx word archives=() a real prefix owner
  link=$(ninja -C "$build" -t commands vortlin-links-agent | tail -1)
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  for word in $link; do
    case $word in
      /*.a) archives+=("$word") ;;
      -static-libstdc++) archives+=("$("$cxx" -print-file-name=libstdc++.a)") ;;
      -static-libgcc) archives+=("$("$cxx" -print-file-name=libgcc_eh.a)") ;;
    esac
  done
  for a in "${archives[@]}"; do
    real=$(realpath "$a")
    prefix=$(dirname "$(dirname "$real")")
    if [[ -f $prefix/SOURCES ]]; then
      if grep -q $'\tupstream\t' "$prefix/SOURCES"; then
        echo "$prefix holds a library built without Debian's source: it cannot be declared" >&2
        return 1
      fi
      awk -F'\t' '{ print $2 " (= " $3 ")" }' "$prefix/SOURCES"
    else
      owner=$(dpkg -S "$real" 2>/dev/null || dpkg -S "$a" 2>/dev/null) ||
        { echo "no Debian package holds $a, linked into the agent" >&2; return 1; }
      dpkg-query -W -f='${source:Package} (= ${source:Version})\n' "${owner%%: *}"
    fi
  done | sort -u
}

build_deb() {
  ensure_agent
  local work pkg doc out
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  pkg=$work/root
  doc=$pkg/usr/share/doc/vortlin-links-agent
  install -d -m 0755 "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/lib/systemd/system" "$doc" "$pkg/usr/share/man/man1"

  install -m 0755 "$agent" "$pkg/usr/bin/vortlin-links-agent"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/vortlin-links-agent"
  package_unit >"$pkg/lib/systemd/system/VortlinLinksAgent.service"
  chmod 0644 "$pkg/lib/systemd/system/VortlinLinksAgent.service"
  install -m 0644 packaging/debian/copyright "$doc/copyright"
  install -d -m 0755 "$pkg/usr/share/lintian/overrides"
  install -m 0644 packaging/debian/lintian-overrides "$pkg/usr/share/lintian/overrides/vortlin-links-agent"
  fill packaging/debian/changelog.in "VERSION=$version" "DATE=$(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")" |
    gzip -9n >"$doc/changelog.gz"
  gzip -9n <packaging/debian/vortlin-links-agent.1 >"$pkg/usr/share/man/man1/vortlin-links-agent.1.gz"
  chmod 0644 "$doc/changelog.gz" "$pkg/usr/share/man/man1/vortlin-links-agent.1.gz"

  local script
  for script in postinst prerm postrm; do
    install -m 0755 "packaging/debian/$script" "$pkg/DEBIAN/$script"
  done

  # Library dependencies as Debian computes them (dpkg-shlibdeps wants a
  # debian/control beside it).
  local depends
  mkdir -p "$work/src/debian"
  printf 'Source: vortlin-links-agent\n\nPackage: vortlin-links-agent\nArchitecture: amd64\n' >"$work/src/debian/control"
  depends=$(cd "$work/src" && dpkg-shlibdeps -O "$pkg/usr/bin/vortlin-links-agent" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
  [[ -n $depends ]] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

  # What is linked in statically, with the exact source versions, so that a
  # Debian security update of one of them shows which package to build again
  # (dpkg's newer Static-Built-Using says the same; Debian 12's lintian does
  # not know that field yet).
  local statics built_using=""
  statics=$(static_sources)
  [[ -z $statics ]] || built_using="Built-Using: ${statics//$'\n'/, }"
  fill packaging/debian/control.in "VERSION=$version" "DEPENDS=$depends" "BUILT_USING=$built_using" \
    "INSTALLED_SIZE=$(du -k -s --exclude=DEBIAN "$pkg" | cut -f1)" | sed '/^$/d' >"$pkg/DEBIAN/control"
  (cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$pkg/DEBIAN/md5sums"
  chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"

  mkdir -p dist
  out=dist/vortlin-links-agent_${version}_amd64.deb
  dpkg-deb --root-owner-group -Zxz --build "$pkg" "$out" >&2
  echo "$out"
}

# The version of the sources (the Windows executable cannot be asked for it
# without Wine).
source_version() {
  sed -n 's/^inline constexpr std::string_view kAgentVersion = "\(.*\)";$/\1/p' src/base/build_constants.h.in
}

build_msi() {
  local exe=${MSI_EXE:-${WINDOWS_BUILD:-build-windows}/vortlin-links-agent.exe} version
  if [[ -z ${MSI_EXE:-} && ! -f $exe ]]; then
    bash scripts/build-windows.sh "${WINDOWS_BUILD:-build-windows}" >&2
  fi
  [[ -f $exe ]] || { echo "no executable at $exe" >&2; exit 1; }
  version=${MSI_VERSION:-$(source_version)}
  [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "not a version x.y.z: '$version'" >&2; exit 1; }
  local out=${OUT:-dist/VortlinLinksAgent-${version}-x64.msi}

  # wixl takes source files relative to the descriptor's folder only.
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  cp packaging/windows/VortlinLinksAgent.wxs "$work/"
  cp "$exe" "$work/vortlin-links-agent.exe"
  (cd "$work" && wixl -a x64 -D Version="$version" -o package.msi VortlinLinksAgent.wxs) >&2

  # The service's failure actions, which wixl cannot express: Windows
  # Installer's own tables, applied by its MsiConfigureServices action between
  # registering and starting the service, where WiX schedules it.
  msibuild "$work/package.msi" \
    -i packaging/windows/MsiServiceConfigFailureActions.idt \
    -i packaging/windows/MsiServiceConfig.idt \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`)
        VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)" >&2

  mkdir -p "$(dirname "$out")"
  mv "$work/package.msi" "$out"
  echo "$out"
}

case ${1:-} in
  deb) build_deb ;;
  msi) build_msi ;;
  *) usage ;;
esac
