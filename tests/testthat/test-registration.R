test_that("the library registers exactly TMB's routines with their arities", {
  reg <- getDLLRegisteredRoutines("vornakite")
  calls <- reg$.Call
  expected <- c(MakeADFunObject = 4, FreeADFunObject = 1, InfoADFunObject = 1,
                tmbad_print = 2, EvalADFunObject = 3, TransformADFunObject = 2,
                MakeDoubleFunObject = 4, EvalDoubleFunObject = 3,
                getParameterOrder = 4, MakeADGradObject = 4,
                MakeADHessObject2 = 4, usingAtomics = 0, getFramework = 0,
                getSetGlobalPtr = 1, TMBconfig = 2)
  expect_identical(names(calls), names(expected))
  expect_equal(vapply(calls, function(r) r$numParameters, numeric(1)),
               expected, ignore_attr = TRUE)
  expect_length(reg$.C, 0)
  expect_length(reg$.Fortran, 0)
  expect_length(reg$.External, 0)
})

test_that("dynamic symbol lookup is off", {
  dll <- getLoadedDLLs()[["vornakite"]]
  expect_false(dll[["dynamicLookup"]])
  expect_true(is.loaded("EvalADFunObject", PACKAGE = "vornakite", type = "Call"))
  for (sym in c("tmb_forward", "tmb_reverse", "R_init_vornakite", "getTag",
                "finalizeADFun"))
    expect_false(is.loaded(sym, PACKAGE = "vornakite"), info = sym)
})

test_that("getFramework answers TMBad without OpenMP", {
  fw <- vk_call("getFramework")
  expect_identical(as.vector(fw), "TMBad")
  expect_false(attr(fw, "openmp"))
  expect_identical(as.integer(attr(fw, "sizeof(Index)")), 4L)
  expect_identical(vk_call("usingAtomics"), 1L)
})

test_that("tmb_forward and tmb_reverse are C-callables of 'vornakite'", {
  cc <- Sys.which("cc")
  skip_if(!nzchar(cc) && !nzchar(Sys.which("gcc")), "no C compiler")
  dir <- tempfile("ccall")
  dir.create(dir)
  src <- file.path(dir, "probe.c")
  writeLines(c(
    "#include <R.h>",
    "#include <Rinternals.h>",
    "#include <R_ext/Rdynload.h>",
    "SEXP probe(SEXP pkg, SEXP name) {",
    "  DL_FUNC f = R_GetCCallable(CHAR(STRING_ELT(pkg, 0)),",
    "                             CHAR(STRING_ELT(name, 0)));",
    "  return Rf_ScalarLogical(f != NULL);",
    "}"), src)
  rcmd <- file.path(R.home("bin"), "R")
  out <- system2(rcmd, c("CMD", "SHLIB", shQuote(src)), stdout = TRUE,
                 stderr = TRUE)
  so <- file.path(dir, paste0("probe", .Platform$dynlib.ext))
  skip_if(!file.exists(so), paste(out, collapse = "\n"))
  dll <- dyn.load(so)
  on.exit(dyn.unload(so))
  probe <- getNativeSymbolInfo("probe", dll)
  expect_true(.Call(probe, "vornakite", "tmb_forward"))
  expect_true(.Call(probe, "vornakite", "tmb_reverse"))
  expect_error(.Call(probe, "vornakite", "EvalADFunObject"), "not provided")
})

test_that("the set-up's own build carries no debug information", {
  lib <- Sys.getenv("VORNAKITE_LIB")
  skip_if(!nzchar(lib), "not installed by the set-up")
  skip_if(Sys.getenv("VORNAKITE_DEBUG", "0") != "0", "VORNAKITE_DEBUG keeps R's flags")
  platform <- R.version$platform
  own <- c(file.path("~", ".R", c(paste0("Makevars-", platform), "Makevars")))
  skip_if(nzchar(Sys.getenv("R_MAKEVARS_USER")) || any(file.exists(own)),
          "built with the user's own Makevars")
  so <- file.path(lib, "vornakite", "libs",
                  paste0("vornakite", .Platform$dynlib.ext))
  skip_if(!file.exists(so), "no library in the set-up's folder")
  expect_identical(normalizePath(getLoadedDLLs()[["vornakite"]][["path"]]),
                   normalizePath(so))
  # with R's -g on Debian the library is about 78 MB; without, about 3
  expect_lt(file.size(so), 10e6)
})
