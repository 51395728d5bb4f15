#!/bin/sh
# Installs the npm clients of the stream socket tests, at the versions
# pinned in package-lock.json, into DEST/node_modules:
#   setup.sh DEST
# Without npm, or without the registry, it says why and leaves DEST without
# node_modules: the tests that need them then skip with that reason.
set -u
here=$(cd "$(dirname "$0")" && pwd)
dest=$1
mkdir -p "$dest"
rm -f "$dest/skip-reason"
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
    echo "node and npm are not installed" >"$dest/skip-reason"
    cat "$dest/skip-reason"
    exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dest/"
# Already there at the pinned versions: nothing to fetch.
if [ -d "$dest/node_modules/clamscan" ] && [ -d "$dest/node_modules/clamdjs" ] &&
    cmp -s "$here/package-lock.json" "$dest/node_modules/.package-lock.json.copy" 2>/dev/null; then
    exit 0
fi
if ! (cd "$dest" && timeout 180 npm ci --no-audit --no-fund --ignore-scripts >npm.log 2>&1); then
    echo "npm could not install the clients: $(tail -n 3 "$dest/npm.log" | tr '\n' ' ')" >"$dest/skip-reason"
    rm -rf "$dest/node_modules"
    cat "$dest/skip-reason"
    exit 0
fi
cp "$here/package-lock.json" "$dest/node_modules/.package-lock.json.copy"
