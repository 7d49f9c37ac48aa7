# Debian packages the build, the tests and the run command need.
# Sourced by tools/test.sh and tools/run.sh.
QUILLORA_DEBIAN_PACKAGES=(
  build-essential cmake pkg-config python3 python3-yaml curl procps iproute2
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  fonts-dejavu-core fonts-wqy-microhei
  xvfb xauth openbox trayer xdotool wmctrl x11-utils x11-xkb-utils imagemagick dbus-daemon dbus-x11 at-spi2-core
  desktop-file-utils appstream lintian dpkg-dev
)

# Only tools/fuzz.sh needs these (libFuzzer comes with clang); the normal build does not.
# Clang 16 with its own C++ library: the one that has std::expected, which the
# bridge's argument reader returns.
QUILLORA_FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)

# tools/lint.sh: clang-tidy 16 reads the sources as clang 16 with libc++ compiles them.
QUILLORA_LINT_PACKAGES=(clang-16 clang-tidy-16 libc++-16-dev libc++abi-16-dev)

# tools/cross-macos.sh builds with Zig (from npm) and the googletest sources
# libgtest-dev ships; npm itself is added only where no Node.js provides it.
QUILLORA_CROSS_PACKAGES=(cmake make python3 libgtest-dev)

# quillora_missing_packages [PACKAGE...]: the given ones, or the list above.
quillora_missing_packages() {
  local missing=() p wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=("${QUILLORA_DEBIAN_PACKAGES[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  echo "${missing[@]}"
}

# Installs what is missing when we may (root on Debian); otherwise says what to install.
quillora_ensure_packages() {
  local missing
  missing=$(quillora_missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "Installing Debian packages (the first time this downloads a few hundred MB and takes a few minutes):"
    echo "  $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update && apt-get install -y $missing || {
      echo "apt-get install failed for: $missing" >&2; return 1; }
  else
    echo "Missing Debian packages: $missing" >&2
    echo "Install them with: sudo apt-get install -y $missing" >&2
    return 1
  fi
}
