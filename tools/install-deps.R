# Install what vornakite needs to build, test and run its examples,
# skipping what is already present at a good version. Safe to rerun.
#
# Usage: Rscript tools/install-deps.R [library]
# Packages go into `library` (default: the first writable entry of .libPaths()).

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else NULL
if (!is.null(lib)) {
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
}
if (is.null(lib)) {
  writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
  if (!length(writable)) stop("no writable R library; pass one as the first argument")
  lib <- writable[[1]]
}

repos <- getOption("repos")
if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
  repos <- c(CRAN = "https://cloud.r-project.org")
options(repos = repos)

# Minimum versions. TMB must be recent enough to provide the full set of
# routines the init table registers (getSetGlobalPtr among them).
need <- list(
  Rcpp      = "1.0.0",
  RcppEigen = "0.3.3.9",
  TMB       = "1.9.11",
  numDeriv  = "2016.8-1",
  testthat  = "3.0.0"
)

have_ok <- function(pkg, min) {
  v <- tryCatch(utils::packageVersion(pkg, lib.loc = .libPaths()),
                error = function(e) NULL)
  !is.null(v) && v >= min
}

if (!have_ok("Matrix", "1.0-12"))
  stop("the Matrix package (>= 1.0-12) is missing; it ships with R's recommended packages")

# Debian's builds, a fallback when CRAN's source fails to build here. Debian's
# TMB is too old for the module, so TMB has none.
debian <- c(Rcpp = "r-cran-rcpp", RcppEigen = "r-cran-rcppeigen",
            numDeriv = "r-cran-numderiv", testthat = "r-cran-testthat")
apt_fallback <- function(pkg) {
  if (is.na(debian[pkg]) || !nzchar(Sys.which("apt-get"))) return(invisible())
  uid <- suppressWarnings(system2("id", "-u", stdout = TRUE))
  if (!identical(uid, "0")) return(invisible())
  message(sprintf("CRAN's %s did not install; trying Debian's %s", pkg, debian[pkg]))
  system2("apt-get", c("install", "-y", "-q", debian[pkg]))
}

ncpus <- max(1L, min(4L, parallel::detectCores(), na.rm = TRUE))
for (pkg in names(need)) {
  if (have_ok(pkg, need[[pkg]])) {
    message(sprintf("ok: %s %s", pkg, format(utils::packageVersion(pkg))))
    next
  }
  message(sprintf("installing %s into %s", pkg, lib))
  utils::install.packages(pkg, lib = lib, Ncpus = ncpus, quiet = TRUE)
  if (!have_ok(pkg, need[[pkg]])) apt_fallback(pkg)
  if (!have_ok(pkg, need[[pkg]]))
    stop(sprintf("could not install %s (>= %s)", pkg, need[[pkg]]))
  message(sprintf("ok: %s %s", pkg, format(utils::packageVersion(pkg))))
}
