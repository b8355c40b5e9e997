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
# R's flags on Debian include -g, and the debug information of the model's
# TMB instantiations doubles the build time (about 4 minutes instead of 2)
# and makes the library 78 MB instead of 3. For its own install the set-up
# drops -g from R's flags (keeping the rest, -O2 among them) and strips the
# library. A Makevars of your own (R_MAKEVARS_USER, ~/.R/Makevars) stays in
# force and is used as it is; VORNAKITE_DEBUG=1 keeps R's flags.
vk_install=(R CMD INSTALL --no-docs --no-multiarch)
vk_makevars=""
vk_own=("${R_MAKEVARS_USER:-}" "${HOME:-}/.R/Makevars-$(Rscript -e 'cat(R.version$platform)')"
        "${HOME:-}/.R/Makevars")
if [ "${VORNAKITE_DEBUG:-0}" != 0 ] || [ -n "${R_MAKEVARS_USER:-}" ] ||
   [ -f "${vk_own[1]}" ] || [ -f "${vk_own[2]}" ]; then
  if [ "${VORNAKITE_DEBUG:-0}" != 0 ]; then
    echo "== VORNAKITE_DEBUG is set: building with R's own flags"
  else
    echo "== building with your own Makevars"
  fi
  vk_flags="R's flags and own Makevars: $(R CMD config CXXFLAGS) ${vk_own[0]}
$(cat "${vk_own[@]}" 2> /dev/null || true)"
else
  vk_makevars="$(mktemp)"
  for v in CFLAGS CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS CXX20FLAGS; do
    flags="$(R CMD config "$v" 2> /dev/null)" || continue
    kept=""
    optimised=0
    for w in $flags; do
      case "$w" in
        -g*) ;;
        -O2|-O3|-Ofast) optimised=1; kept="$kept $w" ;;
        -O*) ;;
        *) kept="$kept $w" ;;
      esac
    done
    [ "$optimised" = 1 ] || kept="$kept -O2"
    echo "$v =$kept" >> "$vk_makevars"
  done
  vk_flags="$(cat "$vk_makevars")"
  vk_install=(env "R_MAKEVARS_USER=$vk_makevars" "${vk_install[@]}" --strip)
  echo "== building without debug information and stripped (VORNAKITE_DEBUG=1 keeps R's flags)"
fi
# R CMD INSTALL reuses the object files of an earlier build in src/; rebuild
# from clean when they were made with other flags, or against other versions
# of R, TMB or RcppEigen, whose headers R's make rules do not track.
vk_flags="$vk_flags
$(Rscript -e 'cat(R.version.string, "TMB", format(packageVersion("TMB")), "RcppEigen", format(packageVersion("RcppEigen")))')"
vk_stamp="$ROOT/src/.build-flags"
if [ ! -f "$vk_stamp" ] || [ "$(cat "$vk_stamp")" != "$vk_flags" ]; then
  vk_install+=(--preclean)
fi
echo "== installing vornakite into $VORNAKITE_LIB"
"${vk_install[@]}" -l "$VORNAKITE_LIB" "$ROOT" > "$VORNAKITE_LIB/install.log" 2>&1 || {
  cat "$VORNAKITE_LIB/install.log"
  [ -z "$vk_makevars" ] || rm -f "$vk_makevars"
  rm -f "$vk_stamp"
  echo "vornakite failed to install" >&2
  exit 1
}
printf '%s' "$vk_flags" > "$vk_stamp"
[ -z "$vk_makevars" ] || rm -f "$vk_makevars"
unset vk_install vk_makevars vk_own vk_flags vk_stamp v w flags kept optimised
# One OpenBLAS thread fits the medium benchmark problem fastest.
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"
export R_LIBS="$VORNAKITE_LIB${R_LIBS:+:$R_LIBS}"
