# Sourced by the benchmark scripts: makes sure the peers a benchmark compares with are
# present. A missing one is installed with apt-get (as root or with password-less sudo);
# only benchmarks install these, so the project's own set-up stays light.
#   need TOOL[:PACKAGE]...   exits with "missing: TOOL" when one cannot be had

# Debian package of each tool whose name differs from its package.
peer_package() {
  case "$1" in
    escript | erl) echo erlang-base ;;
    go) echo golang-go ;;
    h2load) echo nghttp2-client ;;
    taskset) echo util-linux ;;
    *) echo "$1" ;;
  esac
}

install_peer() {
  local package="$1"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  command -v apt-get >/dev/null || return 1
  echo "installing $package" >&2
  { $sudo apt-get install -y --no-install-recommends "$package" ||
    { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "$package"; }
  } >/dev/null 2>&1
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || install_peer "$(peer_package "$tool")" || true
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
}
