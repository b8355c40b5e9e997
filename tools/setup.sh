# Shared set-up, sourced by tools/main.sh and tools/test.sh: installs the
# dependencies (skipping those already present at a good version) and then
# this checkout of vornakite into a library of its own.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VORNAKITE_LIB="${VORNAKITE_LIB:-$ROOT/.rlib}"
mkdir -p "$VORNAKITE_LIB"
export VORNAKITE_LIB
Rscript "$ROOT/tools/install-deps.R"
echo "== installing vornakite into $VORNAKITE_LIB"
R CMD INSTALL --no-docs --no-multiarch -l "$VORNAKITE_LIB" "$ROOT" > "$VORNAKITE_LIB/install.log" 2>&1 || {
  cat "$VORNAKITE_LIB/install.log"
  echo "vornakite failed to install" >&2
  exit 1
}
export R_LIBS="$VORNAKITE_LIB${R_LIBS:+:$R_LIBS}"
