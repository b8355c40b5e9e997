# Shared set-up, sourced by tools/main.sh and tools/test.sh: installs the
# dependencies (skipping those already present at a good version) and then
# this checkout of vornakite into a library of its own.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VORNAKITE_LIB="${VORNAKITE_LIB:-$ROOT/.rlib}"
mkdir -p "$VORNAKITE_LIB"
export VORNAKITE_LIB
# R's sparse Cholesky (Matrix's CHOLMOD, behind TMB's Laplace approximation and
# sdreport) runs on R's BLAS: with OpenBLAS a medium fit is about five times
# faster than with the reference BLAS. As root on Debian, install Debian's
# OpenBLAS, which the alternatives system then makes R's BLAS (unless a BLAS
# was chosen by hand). VORNAKITE_OPENBLAS=0 skips this.
if [ "${VORNAKITE_OPENBLAS:-1}" != 0 ] && [ "$(id -u)" = 0 ] && [ -f /etc/debian_version ] &&
   command -v apt-get > /dev/null && ! dpkg -s libopenblas0-pthread > /dev/null 2>&1; then
  echo "== installing Debian's OpenBLAS (libopenblas0-pthread) as R's BLAS for faster fits; VORNAKITE_OPENBLAS=0 skips this"
  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q libopenblas0-pthread; } > /dev/null 2>&1 ||
    echo "   could not install OpenBLAS; going on with R's current BLAS"
fi
echo "== R's BLAS: $(Rscript -e 'cat(sessionInfo()$BLAS)')"
Rscript "$ROOT/tools/install-deps.R"
echo "== installing vornakite into $VORNAKITE_LIB"
R CMD INSTALL --no-docs --no-multiarch -l "$VORNAKITE_LIB" "$ROOT" > "$VORNAKITE_LIB/install.log" 2>&1 || {
  cat "$VORNAKITE_LIB/install.log"
  echo "vornakite failed to install" >&2
  exit 1
}
# One OpenBLAS thread fits the medium benchmark problem fastest.
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"
export R_LIBS="$VORNAKITE_LIB${R_LIBS:+:$R_LIBS}"
