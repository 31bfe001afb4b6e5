#!/usr/bin/env bash
# Installs every Debian package the project needs: compilers, libraries, test and
# benchmark peers. Safe to run again; does nothing when everything is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libgtest-dev libre2-dev libicu-dev libpcre2-dev libtomlplusplus-dev
  libssl-dev ca-certificates openssl
  python3 lua5.4 luajit hyperfine curl wrk lua-socket
  clang-14 libclang-rt-14-dev
  vim nodejs valgrind
  nlohmann-json3-dev neovim
  # The interactive session's line editor (BSD-licensed; linked statically with terminfo,
  # libbsd and libmd), and what its tests drive it with: a pty and a terminal multiplexer.
  libedit-dev libncurses-dev libbsd-dev libmd-dev python3-pexpect tmux
  nats-server libnats-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The editor-support test runs npm; some Node.js builds bring their own npm, Debian's
# does not.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
