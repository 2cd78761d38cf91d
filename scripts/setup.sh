#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine
# (run as root, or with sudo available).  Quick when all is already there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# chromium: the report page is checked in a headless browser; parallel and
# taskset (util-linux): the campaign form of the README, tested; numpy and
# what uproot needs besides: the Python traces module, tested with uproot
# (../shared/uproot5 where no uproot is installed); slurm-wlm and munge: the
# README's Slurm recipe on a one-node Slurm (scripts/campaign/slurm-test.sh).
packages=(build-essential cmake ninja-build pkg-config git
          libgtest-dev libgmock-dev libbenchmark-dev libdeflate-dev zlib1g-dev nlohmann-json3-dev
          clang libclang-rt-dev python3 time
          chromium parallel util-linux
          python3-numpy python3-packaging python3-fsspec python3-typing-extensions
          python3-xxhash python3-lz4 python3-zstandard python3-cachetools
          slurm-wlm munge)
# Node.js and npm: Debian's packages, unless a Node.js with its own npm is
# already installed (some images ship one that conflicts with Debian's npm).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# JavaScript packages (versions pinned by the lock files): the readers of the
# read-back tests and the report tool.  jsroot's optional drawing dependency
# `canvas` has a native build that neither needs (the report draws SVG):
# install scripts are skipped.
for js in "$here/tests/js" "$here/tools/report"; do
  [[ -f "$js/package-lock.json" ]] || continue
  stamp="$js/node_modules/.lock-stamp"
  if [[ ! -f "$stamp" ]] || ! cmp -s "$js/package-lock.json" "$stamp"; then
    echo "setup: installing JavaScript packages in ${js#"$here"/}"
    (cd "$js" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$js/package-lock.json" "$stamp"
  fi
done

# Debian 12's own nodejs (18) with the packages it takes its built-in
# modules from, unpacked into the build tree and not installed (this machine
# may have another node): the report and the read-back are tested with it.
deb_node="$here/build/debian-node"
if [[ ! -x "$deb_node/usr/bin/node" ]] && command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null; then
  version="$(apt-cache madison nodejs 2>/dev/null | awk -F'|' '$3 ~ /debian/ {gsub(/ /, "", $2); print $2; exit}')"
  if [[ -n "$version" ]]; then
    tmp="$(mktemp -d)"
    if (cd "$tmp" && apt-get download -qq "nodejs=$version" "libnode108=$version" \
          node-acorn node-cjs-module-lexer node-undici) >/dev/null 2>&1; then
      mkdir -p "$deb_node"
      for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$deb_node"; done
    fi
    rm -rf "$tmp"
  fi
fi

# A real ROOT to read the outputs back in the tests, when the shared folder
# beside the repository holds one (EB_ROOT5_DIR names another place): unpacked
# into the build tree, where CMake looks first.
root5="${EB_ROOT5_DIR:-$here/../shared/root5}"
if [[ -f "$root5/install.sh" ]]; then
  bash "$root5/install.sh" "$here/build/root5" >/dev/null
fi
