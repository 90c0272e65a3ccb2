#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
set -euo pipefail

pkgs=(g++ cmake make pkg-config libboost1.81-dev libpq-dev libctemplate-dev libssl-dev
      postgresql postgresql-client libgtest-dev python3 curl
      chromium fonts-liberation fonts-dejavu-core nodejs npm)
if [[ "${WITH_BENCH:-}" == 1 ]]; then pkgs+=(wrk nginx-light postgresql-contrib); fi
if [[ "${WITH_FUZZ:-}" == 1 ]]; then pkgs+=(clang libclang-rt-14-dev); fi

missing=()
for p in "${pkgs[@]}"; do
  # node may come from outside Debian; accept any working binary.
  if [[ $p == nodejs ]] && command -v node >/dev/null; then continue; fi
  if [[ $p == npm ]] && command -v npm >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser test driver (no browser download: it drives Debian's chromium).
if [[ ! -d tests/browser/node_modules/playwright-core ]]; then
  (cd tests/browser && npm ci --silent --no-audit --no-fund >/dev/null 2>&1 || npm install --silent --no-audit --no-fund >/dev/null)
fi

# The pages' browser libraries (copied into static/vendor/ by the build).
if [[ ! -f web/node_modules/marked/package.json || ! -f web/node_modules/dompurify/package.json ]]; then
  (cd web && npm ci --silent --no-audit --no-fund >/dev/null 2>&1 || npm install --silent --no-audit --no-fund >/dev/null)
fi
