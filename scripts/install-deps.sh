#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests, the benchmarks and the fuzz
# targets need; with --page-tests also the page tests' npm modules (scripts/test.sh asks for
# them; running the program does not need them). Run as root (or through sudo) on a fresh
# machine; safe to run again, and then it skips what is already there (every package
# installed, the page tests' modules current).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=DEBIAN_FRONTEND "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive
page_tests=false
case ${1:-} in
  --page-tests) page_tests=true ;;
  "") ;;
  *) echo "usage: scripts/install-deps.sh [--page-tests]" >&2; exit 2 ;;
esac
here=$(dirname "$0")
# shellcheck source=scripts/lines.sh
. "$here/lines.sh"

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ccache clang clang-format libclang-rt-14-dev lld
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsodium-dev libfmt-dev libsecret-1-dev libglib2.0-dev libcurl4-openssl-dev
  libargon2-dev libicu-dev libc-ares-dev
  # the allocator of the programs that run the tunnel
  libjemalloc-dev
  # the desktop program: window and web view, tray, notifications, QR codes, capabilities
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libqrcodegencpp-dev
  libcap-dev libcap2-bin xdg-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
  python3 python3-aiohttp openssl
  # the run script's test: a user who owns a clone runs it through sudo
  sudo
  # the desktop program's tests: the real window on a virtual display, its tray menu and
  # notifications on a private session bus, WebDriver, QR codes decoded by other tools
  xvfb xauth x11-utils dbus-daemon notification-daemon webkit2gtk-driver librsvg2-bin zbar-tools
  # the DNS codec's cross-check, dig for the resolver's tests, dnsperf and dnsmasq for its benchmark
  libldns-dev bind9-dnsutils dnsperf dnsmasq-base
  # real peers and network tools for the namespace tests
  wireguard-go wireguard-tools iperf3 iproute2 nftables iputils-ping traceroute netcat-openbsd
  procps psmisc ca-certificates
  # the web interface: its font (converted to WOFF2 at build time) and the page tests
  fonts-inter-variable woff2 chromium nodejs
  # real clients and servers of the gateway tests and benchmark
  curl argon2 socat nginx-light wrk
  # real proxies the requests to servers go through in the tests: HTTP with CONNECT, SOCKS5
  tinyproxy dante-server
  # ICE and STUN we did not write (interop tests); conntrack to change a NAT's mappings
  python3-aioice coturn conntrack
)

declare -A installed=()
while read -r status name; do
  [ "$status" = ii ] && installed[$name]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null)
missing=0
for package in "${packages[@]}"; do [ -n "${installed[$package]:-}" ] || missing=$((missing + 1)); done
install_packages() {
  apt-get update
  # wireguard-tools would otherwise pull in a kernel image through its recommends.
  apt-get install -y --no-install-recommends "${packages[@]}"
  # Debian's npm cannot sit beside a Node.js that brings its own npm.
  if ! command -v npm >/dev/null; then
    apt-get install -y --no-install-recommends npm
  fi
}
if [ "$missing" -gt 0 ] || ! command -v npm >/dev/null; then
  step "Debian packages" "$missing missing of ${#packages[@]}, for the build, demo and tests \
(apt-get)" install_packages
else
  say "== Debian packages: all ${#packages[@]} installed"
fi

# playwright-core for the page tests, into their own git-ignored folder; it drives Debian's
# Chromium and never downloads a browser. A copy of the lock file beside the modules says
# they are current.
install_page_modules() {
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$ui" --no-audit --no-fund
  cp "$ui/package-lock.json" "$ui/node_modules/.tarnwick-package-lock.json"
}
ui=$here/../tests/ui
if $page_tests && ! cmp -s "$ui/package-lock.json" "$ui/node_modules/.tarnwick-package-lock.json"; then
  step "page test modules" "playwright-core, for the page tests' browser (npm)" \
    install_page_modules
fi
