# Sourced by the Windows test scripts: Wine quiet, without the Mono and Gecko
# installers, in a fresh scratch prefix $WINEPREFIX with a persistent
# wineserver (each Windows process then starts in a few hundredths of a
# second), ended by wine_stop.
WINE64=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# wine_start PREFIX: a new prefix at PREFIX (an old one there is removed).
wine_start() {
    export WINEPREFIX="$1"
    # A server still running in an old prefix there ends first, with its
    # programs, before the prefix is removed.
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$WINESERVER" -p
    "$WINE64" wineboot --init >/dev/null 2>&1
    # Wine links the user's shell folders (Desktop, Documents, Templates, ...)
    # to the Linux home folder; in a scratch prefix they are plain folders, so
    # that C:\ holds only the prefix, as on a machine of its own.
    find "$WINEPREFIX/drive_c/users" -type l | while read -r link; do
        rm -f "$link" && mkdir -p "$link"
    done
}

wine_stop() {
    "$WINESERVER" -k 2>/dev/null || true
}
