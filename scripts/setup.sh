#!/usr/bin/env bash
# Installs what building and testing Quillo needs on Debian 12, as root and
# without questions; what is already installed is left alone, so a second run
# does nothing. Called by scripts/run.sh and scripts/test.sh.
set -euo pipefail

# Debian package names; wine32 is the i386 half of wine, which runs our
# 32-bit test binaries; libgnutls30:i386 is what wine's Schannel runs on, and
# OpenSSL is the native build's TLS.
packages=(
    cmake make g++ clang libclang-rt-14-dev googletest libgtest-dev
    g++-mingw-w64-i686 binutils-mingw-w64-i686
    wine wine32:i386
    nginx vsftpd squid curl python3
    libssl-dev openssl ca-certificates python3-cryptography libgnutls30:i386
)

installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: every package is installed"
    exit 0
fi
echo "setup: installing ${missing[*]}"

if [ "$(id -u)" != 0 ]; then
    echo "setup: must run as root to install packages" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi

# The packages' own services (nginx on 80, vsftpd on 21, squid on 3128) are
# not ours: the tests start each server with its own configuration on ports
# chosen at run time. Keep the installs from starting them.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
fi

apt=(apt-get -y -q -o DPkg::Lock::Timeout=600
     -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)
# A source other than Debian's that cannot be reached fails the update but
# not the install of what Debian's own sources hold.
"${apt[@]}" update </dev/null || echo "setup: apt-get update reported errors; installing anyway" >&2
"${apt[@]}" install "${missing[@]}" </dev/null

for p in "${missing[@]}"; do
    installed "$p" || { echo "setup: $p did not install" >&2; exit 1; }
done
echo "setup: done"
