# Shared by scripts/run and scripts/test. Source it; do not run it.
set -euo pipefail

VOSTREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Parallel jobs for builds and tests; set JOBS to share a busy machine.
JOBS="${JOBS:-$(nproc)}"

log() { printf '==> %s\n' "$*" >&2; }

# Installs the Debian packages of scripts/packages.txt that are missing;
# apt-get update runs only when something is missing.
ensure_packages() {
  local missing=()
  local pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    local status
    status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
  done < "$VOSTREL_ROOT/scripts/packages.txt"
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    local sudo=()
    [[ "$(id -u)" == 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Installs the pages' npm packages from the lock file and builds pages/dist.
build_pages() {
  local pages="$VOSTREL_ROOT/pages"
  [[ -f "$pages/package.json" ]] || return 0
  if [[ ! -d "$pages/node_modules" || "$pages/package-lock.json" -nt "$pages/node_modules/.package-lock.json" ]]; then
    log "npm ci"
    (cd "$pages" && npm ci --no-audit --no-fund)
  fi
  log "building pages"
  (cd "$pages" && npm run build)
}

# cmake_build DIR [cmake options…]: configures (once) and builds DIR.
cmake_build() {
  local dir="$1"
  shift
  cmake -S "$VOSTREL_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}
