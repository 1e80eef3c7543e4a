# Sourced: a private, headless Wine for the Windows tests. Its server is
# started once here and stopped when the sourcing script exits, so no Wine
# process outlives the run.
export WINEPREFIX="$1"
export WINEDEBUG=-all
export WINEARCH=win64
# Wine turns Unix file names and console text into Windows text through the
# locale's character set: UTF-8, whatever the caller's locale (none in CI).
export LC_ALL=C.UTF-8
# No Mono or Gecko install dialogs: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"
stop_wine() { wineserver -k 2>/dev/null || true; wineserver -w 2>/dev/null || true; }
trap stop_wine EXIT
wineserver -p
wineboot --init >/dev/null 2>&1
