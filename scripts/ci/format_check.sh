#!/usr/bin/env bash
# Checks that every C++ file git tracks is laid out as .clang-format says;
# fails listing those that are not. With --apply, lays them out in place.
# clang-format 14 (Debian 12's clang-format): the layout is tuned to it, and
# other versions break some lines differently.
# Usage: scripts/ci/format_check.sh [--apply]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
format=${CLANG_FORMAT:-clang-format-14}
command -v "$format" >/dev/null || { echo "no $format (scripts/install-deps.sh installs it)" >&2; exit 2; }

cd "$root"
mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h')
if [[ ${1:-} == --apply ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$format" -i --style=file
  log "laid out ${#files[@]} files"
  exit 0
fi

unformatted=()
for f in "${files[@]}"; do
  "$format" --style=file "$f" | cmp -s - "$f" || unformatted+=("$f")
done
if ((${#unformatted[@]} > 0)); then
  echo "not laid out as .clang-format says (bash scripts/ci/format_check.sh --apply):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
log "all ${#files[@]} C++ files laid out as .clang-format says"
