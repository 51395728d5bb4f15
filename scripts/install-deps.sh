#!/bin/sh
# Installs everything Halvo needs to build, test, fuzz and benchmark, from
# Debian 12's packages. Safe to run again: it does nothing when all is there.
set -eu

# clamav gives clamscan, the reference scanner of the signature differential
# test (tests/apps/signature_oracle_test.py), which loads only databases of
# its own (the updater package comes with it; the tests never run it).
#
# Package versions we build and test against (Debian 12 "bookworm"). An
# entry "a|b" is satisfied by either package and installs the first when
# neither is there: libvectorscan-dev, Hyperscan's compatible fork, does as
# well as libhyperscan-dev, and the two cannot be installed side by side.
# clamav-daemon, clamdscan and python3-pyclamd are the reference daemon and
# two clients of its protocol for the stream socket tests and benchmark;
# npm fetches two more clients (tests/ipc/stream_clients); a Node.js that
# brings its own npm does as well.
PACKAGES="
build-essential
cmake
pkg-config
libssl-dev
zlib1g-dev
libcurl4-openssl-dev
nlohmann-json3-dev
libgtest-dev
libgmock-dev
libhyperscan-dev|libvectorscan-dev
libcli11-dev
zlib1g-dev
libbz2-dev
liblzma-dev
libzstd-dev
libarchive-dev
libmspack-dev
clang-14
libclang-rt-14-dev
python3
socat
attr
util-linux
openssl
groff-base
clamav
clamav-daemon
clamdscan
python3-pyclamd
npm|nodejs
clamav-testfiles
unzip
gzip
"

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=""
for entry in $PACKAGES; do
    found=""
    first=""
    for p in $(echo "$entry" | tr '|' ' '); do
        [ -n "$first" ] || first="$p"
        if installed "$p"; then
            found="$p"
            break
        fi
    done
    [ -n "$found" ] || missing="$missing $first"
done

if [ -z "$missing" ]; then
    echo "install-deps: all packages present"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages:$missing (run as root to install them)" >&2
    exit 1
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
