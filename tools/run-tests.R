# Run the testthat suite against the installed package and end with one line
# "N passed, N failed, N skipped"; exit non-zero on any failure or error.
suppressPackageStartupMessages(library(testthat))
options(testthat.progress.max_fails = Inf)
Sys.setenv(NOT_CRAN = "true")
res <- tryCatch(
  test_dir("tests/testthat", package = "vornakite", load_package = "installed",
           reporter = ProgressReporter$new(show_praise = FALSE),
           stop_on_failure = FALSE),
  error = function(e) {
    message("test run aborted: ", conditionMessage(e))
    NULL
  })
if (is.null(res)) {
  cat("0 passed, 1 failed\n")
  quit(status = 1)
}
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skip <- df$skipped & !bad
cat(sprintf("\n%d passed, %d failed, %d skipped\n",
            sum(!bad & !skip), sum(bad), sum(skip)))
quit(status = if (any(bad)) 1 else 0)
