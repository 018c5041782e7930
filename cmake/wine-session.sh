#!/bin/sh
# Starts or stops the Wine server that the Windows tests share.
#   start: prepares the prefix (once; the first start of Wine is slow) and
#          leaves a server running for the tests;
#   stop:  ends that server.
# The server's output must not go to the caller's pipes: Wine's service
# processes would inherit them, and whoever reads them would wait for ever.
set -e
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEPREFIX WINEDEBUG=-all
case "$1" in
  start)
    mkdir -p "$WINEPREFIX"
    # Persistent: the server outlives each program, and goes away on its own
    # a minute after the last one should the stop never come.
    (wineserver -p60 </dev/null >/dev/null 2>&1 &)
    # Also on a prepared prefix: wineboot starts Wine's background services
    # here, with no pipe of a test to inherit.
    # Its output goes to a file, which no one waits on, and is shown when
    # it fails: a start that fails must say why.
    log=$WINEPREFIX/wineboot.log
    if ! WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >"$log" 2>&1; then
      echo "wine-session: wineboot -i failed; its output:" >&2
      tail -n 20 "$log" >&2
      exit 1
    fi
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
