#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
set -euo pipefail

pkgs=(g++ cmake make pkg-config libboost1.81-dev libpq-dev libctemplate-dev libssl-dev
      postgresql postgresql-client libgtest-dev python3 curl openssl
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

if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
updated=
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  updated=1
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The proxies the deploy recipes are tested with (tests/blackbox/test_recipes.py).
# nginx-light has the auth_request module. Caddy and HAProxy are installed
# where Debian has them; their tests skip otherwise. Their packages would
# start a server of their own on port 80 at installation: told not to (a
# policy-rc.d for the length of the install, unless the system has one).
proxies=()
for p in nginx-light caddy haproxy; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || proxies+=("$p")
done
if ((${#proxies[@]})); then
  echo "installing: ${proxies[*]}"
  [[ -n $updated ]] || $SUDO apt-get update -qq
  policy=
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null && $SUDO chmod 755 /usr/sbin/policy-rc.d
    policy=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends nginx-light >/dev/null || status=$?
  for p in caddy haproxy; do
    [[ " ${proxies[*]} " == *" $p "* ]] || continue
    $SUDO apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 \
      || echo "$p is not installable here: its recipe test will skip"
  done
  [[ -n $policy ]] && $SUDO rm -f /usr/sbin/policy-rc.d
  [[ -z ${status:-} ]] || exit "$status"
fi

# Browser test driver (no browser download: it drives Debian's chromium).
if [[ ! -d tests/browser/node_modules/playwright-core ]]; then
  (cd tests/browser && npm ci --silent --no-audit --no-fund >/dev/null 2>&1 || npm install --silent --no-audit --no-fund >/dev/null)
fi

# The pages' browser libraries (copied into static/vendor/ by the build).
if [[ ! -f web/node_modules/marked/package.json || ! -f web/node_modules/dompurify/package.json ]]; then
  (cd web && npm ci --silent --no-audit --no-fund >/dev/null 2>&1 || npm install --silent --no-audit --no-fund >/dev/null)
fi
