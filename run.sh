#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts audiohost as the main
# job on its embedded default: the stand-in processing library beside the program, the
# timer-driven Software Test Driver with a test tone on its inputs, the local page server,
# and the remote page server on 127.0.0.1 port 51000. With a display the window opens;
# without one audiohost serves its page until Ctrl-C or SIGTERM. The processing library
# hosts castplug; on the embedded default its stream output 1 is HLS into build/release/hls
# (set through the remote page's socket once audiohost serves it, unless set up before).
#   ./run.sh                    the embedded default
#   ./run.sh -v -e JACK         any audiohost options instead (here: the JACK driver)
#   KELMOR_REMOTE_WEB=off ./run.sh   the remote server as the device's settings say
# While KELMOR_REMOTE_WEB sets the remote server, the page's Setup says so (and what listens)
# instead of applying its own remote-server settings.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
export KELMOR_REMOTE_WEB="${KELMOR_REMOTE_WEB:-127.0.0.1:51000}"
stream_default=no
if [ $# -eq 0 ]; then
  set -- -v -e "Software Test Driver"
  stream_default=yes
fi
if [ "$KELMOR_REMOTE_WEB" != off ]; then
  echo "run.sh: the remote page will be at http://${KELMOR_REMOTE_WEB}/ (Ctrl-C ends audiohost)" >&2
  if [ "$stream_default" = yes ]; then
    # Started before the exec, it waits for this very process (which becomes audiohost).
    # The system interpreter, which has python3-websockets from the Debian list.
    /usr/bin/python3 scripts/stream-default.py "$KELMOR_REMOTE_WEB" build/release/hls $$ &
  fi
fi
exec build/release/bin/audiohost "$@"
