# Runs the R test suite against the kavelin package installed in the library given as the first
# argument. Prints a closing line "testthat: N passed, N failed" and exits non-zero on failure.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript tools/run-r-tests.R LIBRARY")
.libPaths(c(normalizePath(args[[1]]), .libPaths()))
Sys.setenv(KAVELIN_TEST_LIB = normalizePath(args[[1]]),
           R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
           KAVELIN_FULL_SUITE = "1")
suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir("tests/testthat", reporter = "progress", stop_on_failure = FALSE,
                          load_package = "none")
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            sum(!bad & !df$skipped), sum(bad), sum(df$skipped & !bad)))
if (any(bad)) quit(status = 1)
