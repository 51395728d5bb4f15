#!/bin/sh
# The Windows build as its users meet it, under Wine, in a fresh prefix:
#  - halvo.exe scan installs the starter database and finds the EICAR file,
#    also on standard input behind a Ctrl+Z byte and CR LF line ends (read
#    as bytes, not as text);
#  - the C example host loads HalvoEngine.dll with LoadLibraryW and scans a
#    folder holding the EICAR file (exit 1) and a clean one (exit 0);
#  - it starts real-time protection (health score 100), and an EICAR file
#    dropped into C:\Users\Public is reported in
#    C:\ProgramData\Halvo\Logs\halvo.log;
#  - a folder scan does not follow a link to a folder elsewhere (Wine shows
#    a POSIX link as a reparse point);
#  - halvo.exe takes a folder in the long form (\\?\C:\...) and finds the
#    EICAR file more than 600 characters deep in it;
#  - halvo.exe serve answers halvo.exe call getHealth through
#    \\.\pipe\HalvoEngine, and its clean-up run (call optimize) empties
#    C:\Windows\Temp without following a link there to a folder elsewhere;
#  - with --stream tcp:127.0.0.1:PORT it answers the scanning daemon
#    protocol over Winsock: PING, INSTREAM of EICAR and of clean bytes, SCAN
#    of a file by its Windows path.
#   BUILD_DIR  the Windows build (default: build-windows)
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-windows}
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
BIN=$BUILD_DIR/bin
EICAR=$PWD/tests/data/eicar.com
. scripts/wine-env.sh

work=$(mktemp -d)
server=""
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    wine_stop
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "acceptance-windows: FAILED: $*" >&2
    for f in "$work"/out "$work"/err; do [ -s "$f" ] && sed 's/^/  | /' "$f" >&2; done
    log=$WINEPREFIX/drive_c/ProgramData/Halvo/Logs/halvo.log
    [ -f "$log" ] && { echo "  halvo.log:" >&2; sed 's/^/  | /' "$log" >&2; }
    exit 1
}

# expect STATUS PROGRAM ARGS...: runs a Windows program, checks its status.
expect() {
    want=$1
    shift
    set +e
    "$WINE64" "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    set -e
    [ "$status" -eq "$want" ] || fail "$* exited with $status, expected $want"
}

# waitfor SECONDS COMMAND...: until the command succeeds, at most SECONDS.
waitfor() {
    limit=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$limit" ] || return 1
        sleep 0.2
    done
}

wine_start "$BUILD_DIR/wineprefix-acceptance"
drive_c=$WINEPREFIX/drive_c
log=$drive_c/ProgramData/Halvo/Logs/halvo.log
mkdir -p "$drive_c/halvo-acceptance/infected/sub" "$drive_c/halvo-acceptance/clean"
cp "$EICAR" "$drive_c/halvo-acceptance/infected/sub/eicar.com"
printf 'nothing to see here\n' >"$drive_c/halvo-acceptance/clean/readme.txt"
cp "$EICAR" "$drive_c/halvo-acceptance/eicar.com"

echo "acceptance-windows: halvo.exe scan with the starter database"
expect 1 "$BIN/halvo.exe" scan 'C:\halvo-acceptance\eicar.com'
grep -q 'EICAR-Test-File' "$work/out" || fail "halvo.exe scan did not name the EICAR file"
grep -q 'installed the starter database' "$work/err" || fail "halvo.exe did not install the starter database"
# In text mode the C run-time would end the input at the Ctrl+Z byte.
{ printf 'line\r\n\032\r\n'; cat "$EICAR"; } >"$work/stdin-bytes"
set +e
"$WINE64" "$BIN/halvo.exe" scan - <"$work/stdin-bytes" >"$work/out" 2>"$work/err"
status=$?
set -e
[ "$status" -eq 1 ] || fail "halvo.exe scan - exited with $status, expected 1"
grep -q 'stdin: EICAR-Test-File' "$work/out" || fail "halvo.exe scan - did not find the EICAR file on standard input"

echo "acceptance-windows: the C host scans an infected and a clean folder"
expect 1 "$BIN/halvo-example.exe" scan 'C:\halvo-acceptance\infected'
grep -q 'threats=1' "$work/out" || fail "the host's scan of the infected folder found nothing"
expect 0 "$BIN/halvo-example.exe" scan 'C:\halvo-acceptance\clean'
grep -q 'threats=0' "$work/out" || fail "the host's scan of the clean folder found a threat"

echo "acceptance-windows: a folder scan does not follow a link elsewhere"
mkdir -p "$work/elsewhere" "$drive_c/halvo-acceptance/linked"
cp "$EICAR" "$work/elsewhere/eicar.com"
ln -s "$work/elsewhere" "$drive_c/halvo-acceptance/linked/elsewhere"
expect 0 "$BIN/halvo.exe" scan 'C:\halvo-acceptance\linked'
grep -q 'Files scanned: 0' "$work/out" || fail "halvo.exe scan looked through a link"

printf '%s\n' 'acceptance-windows: a file more than 600 characters deep, the folder given as \\?\C:\...'
deep=""
for part in a b c d e f g h i j k l; do deep="$deep/$(printf "%048d" 0 | tr 0 "$part")"; done
mkdir -p "$drive_c/halvo-acceptance/deep$deep"
cp "$EICAR" "$drive_c/halvo-acceptance/deep$deep/eicar.com"
expect 1 "$BIN/halvo.exe" scan '\\?\C:\halvo-acceptance\deep'
grep -F 'eicar.com: EICAR-Test-File' "$work/out" | grep -qF '\\?\C:\halvo-acceptance\deep\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\' ||
    fail "halvo.exe scan of a long-form folder did not find the EICAR file 600 characters deep"

echo "acceptance-windows: real-time protection sees EICAR dropped into C:\\Users\\Public"
mkfifo "$work/stdin"
"$WINE64" "$BIN/halvo-example.exe" realtime <"$work/stdin" >"$work/rt-out" 2>"$work/rt-err" &
host=$!
exec 3>"$work/stdin"
waitfor 30 grep -q 'realtime on' "$work/rt-out" ||
    { cp "$work/rt-out" "$work/out"; cp "$work/rt-err" "$work/err"; fail "real-time protection did not start"; }
grep -q 'health score=100' "$work/rt-out" || { cp "$work/rt-out" "$work/out"; fail "health score is not 100 with protection on"; }
# Dropped by a Windows program, as a download or a copy would be.
"$WINE64" cmd /c copy 'C:\halvo-acceptance\eicar.com' 'C:\Users\Public\dropped-eicar.com' >/dev/null 2>&1 ||
    fail "cannot copy into C:\\Users\\Public"
found=0
waitfor 30 grep -q 'Realtime threat detected: ' "$log" && found=1
exec 3>&-
set +e
wait "$host"
host_status=$?
set -e
cp "$work/rt-out" "$work/out"
cp "$work/rt-err" "$work/err"
[ "$found" -eq 1 ] || fail "no \"Realtime threat detected: \" line in halvo.log"
[ "$host_status" -eq 0 ] || fail "the host exited with $host_status after real-time protection"

echo "acceptance-windows: halvo.exe serve answers halvo.exe call getHealth and optimize"
stream_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$WINE64" "$BIN/halvo.exe" serve --stream "tcp:127.0.0.1:$stream_port" >"$work/serve-out" 2>"$work/serve-err" </dev/null &
server=$!
call_health() {
    "$WINE64" "$BIN/halvo.exe" call getHealth >"$work/out" 2>"$work/err" </dev/null
}
waitfor 30 call_health || fail "halvo.exe call getHealth got no successful answer"
grep -q '"score"' "$work/out" || fail "the getHealth answer has no score"
mkdir -p "$work/kept"
printf 'not the engine'"'"'s\n' >"$work/kept/keep.txt"
printf 'scratch\n' >"$drive_c/windows/temp/halvo-scratch.tmp"
ln -s "$work/kept" "$drive_c/windows/temp/halvo-link"
expect 0 "$BIN/halvo.exe" call optimize
grep -q '"success":true' "$work/out" || fail "the clean-up run did not succeed"
[ ! -e "$drive_c/windows/temp/halvo-scratch.tmp" ] || fail "the clean-up run left a file in C:\\Windows\\Temp"
[ -f "$work/kept/keep.txt" ] || fail "the clean-up run deleted a file through a link"

echo "acceptance-windows: halvo.exe serve --stream answers the scanning daemon protocol over TCP"
cp "$EICAR" "$drive_c/halvo-stream-eicar.com"
python3 - "$stream_port" "$EICAR" >"$work/out" 2>"$work/err" <<'PY' || fail "the stream socket's answers"
import socket, struct, sys
port, eicar = int(sys.argv[1]), open(sys.argv[2], "rb").read()
def ask(data):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        out = b""
        while True:
            got = s.recv(4096)
            if not got:
                return out
            out += got
def instream(data):
    return b"zINSTREAM\0" + struct.pack(">I", len(data)) + data + struct.pack(">I", 0)
cases = [(b"zPING\0", b"PONG\0"), (instream(eicar), b"stream: EICAR-Test-File FOUND\0"),
         (instream(b"clean bytes"), b"stream: OK\0"),
         (b"nSCAN C:\\halvo-stream-eicar.com\n", b"C:\\halvo-stream-eicar.com: EICAR-Test-File FOUND\n")]
for request, answer in cases:
    got = ask(request)
    if got != answer:
        sys.exit("%r answered %r, expected %r" % (request[:20], got, answer))
PY
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
server=""

echo "acceptance-windows: passed"
