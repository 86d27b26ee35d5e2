#!/usr/bin/env bash
# The one list of packages the project needs. Idempotent: installs only what is
# missing, runs apt-get update at most once, works as root or through sudo.
set -euo pipefail

DEBIAN_PACKAGES=(
  # build and test tools
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev clang-format
  # xmllint: cross-checks of the parameter-description schema in the tests
  libxml2-utils
  # logging comparison in the benchmark
  libspdlog-dev
  # libraries of both deliverables
  rapidjson-dev nlohmann-json3-dev libxml2-dev liblua5.4-dev libpugixml-dev libcurl4-openssl-dev
  libboost1.81-dev libkainjow-mustache-dev libcli11-dev libinih-dev libzip-dev
  uuid-dev libssl-dev zlib1g-dev
  # window, tray, audio and stream libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libjack-jackd2-dev jackd2
  libavcodec-dev libavformat-dev libswresample-dev libavutil-dev libsoxr-dev libshout3-dev
  # castio's real-server tests and benchmark: the Icecast server, ffprobe and ffmpeg
  icecast2 ffmpeg
  # castio's network-protocol tests: the SRT, RTMP, FTP and SSH peers; libssh for the SFTP
  # upload (the gcrypt build, the one libavformat links)
  srt-tools nginx-light libnginx-mod-rtmp vsftpd openssh-server libssh-gcrypt-dev
  # the web-socket test client
  python3 python3-websockets
  # the fuzz harnesses (libFuzzer) and the real-time sanitizer's run time
  clang-19 libclang-rt-19-dev
  # desktop tests without a display
  xvfb xauth
  # end-to-end runs of audiohost: a session bus for the tray, a stand-in tray host on it
  # (GLib's Python binding), X11 for closing its window
  dbus-daemon python3-gi libx11-dev
  # the web site: its fonts, and the browser that its tests drive
  fonts-dejavu-core chromium
)

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=(sudo); else
    echo "install-deps: need root or sudo to install packages" >&2; exit 1; fi
fi

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Script libraries of the page (web/) and the browser-test tools (tests/web/),
# pinned by their lock files; installed again when the lock file is newer.
for dir in web tests/web; do
  root="$(cd "$(dirname "$0")/.." && pwd)/$dir"
  [ -f "$root/package-lock.json" ] || continue
  if [ ! -d "$root/node_modules" ] || [ "$root/package-lock.json" -nt "$root/node_modules" ]; then
    echo "install-deps: npm ci in $dir"
    (cd "$root" && npm ci --no-audit --no-fund)
    touch "$root/node_modules"
  fi
done
