#!/usr/bin/env bash
# Installs the Debian packages of the named lists (scripts/packages/<list>.txt:
# build, test, bench, fuzz, demo; none named: build, test and bench).
# Idempotent and quick when nothing is missing: one dpkg-query for all
# packages, and none at all when a stamp shows that this very list was
# complete before.
#
#   scripts/install-deps.sh [--stamp-dir DIR] [build] [test] [bench] [fuzz] [demo]
#
# A stamp is DIR/<list>.<checksum of the list file>; editing a list changes
# its checksum, so the next run checks again. Without --stamp-dir no stamps
# are read or written.
set -euo pipefail
cd "$(dirname "$0")"

stamp_dir=""
lists=()
while [ $# -gt 0 ]; do
  case "$1" in
    --stamp-dir) stamp_dir=$2; shift 2 ;;
    build|test|bench|fuzz|demo) lists+=("$1"); shift ;;
    *) echo "install-deps.sh: unknown argument $1 (lists: build, test, bench, fuzz, demo)" >&2; exit 2 ;;
  esac
done
[ ${#lists[@]} -gt 0 ] || lists=(build test bench)

packages=()
stamps=()
for list in "${lists[@]}"; do
  file=packages/$list.txt
  if [ -n "$stamp_dir" ]; then
    stamp=$stamp_dir/$list.$(cksum < "$file" | cut -d' ' -f1)
    [ -e "$stamp" ] && continue
    stamps+=("$stamp")
  fi
  while read -r p; do packages+=("$p"); done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$file")
done

write_stamps() {
  [ ${#stamps[@]} -gt 0 ] || return 0
  mkdir -p "$stamp_dir"
  touch "${stamps[@]}"
}

[ ${#packages[@]} -gt 0 ] || exit 0
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

# Installed packages print "name install ok installed"; unknown ones print
# nothing on standard output.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '$4 == "installed" {print $1}' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  write_stamps
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps.sh: not root and no sudo; install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
write_stamps
