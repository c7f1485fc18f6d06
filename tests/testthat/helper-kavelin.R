# The suite runs against the installed package (tools/r-check's temporary library, or R CMD
# check's).
suppressPackageStartupMessages(library(kavelin))

# The library the package under test comes from, for the tests that start a fresh R.
test_lib <- function() {
  lib <- Sys.getenv("KAVELIN_TEST_LIB")
  if (nzchar(lib)) lib else dirname(find.package("kavelin"))
}

# The ordinary user kvtest (made when the tests run as root), who can load the package, for the
# tests of permissions. Skipped when the tests do not run as root, and when the package's library
# is not readable by another user (outside the full suite; tools/r-check makes it readable).
ordinary_user <- function() {
  skip_on_os("windows")
  skip_if(Sys.info()[["effective_user"]] != "root", "needs root to act as an ordinary user")
  known <- function() system2("id", "kvtest", stdout = FALSE, stderr = FALSE) == 0L
  if (!known()) system2("useradd", c("-m", "kvtest"), stdout = FALSE, stderr = FALSE)
  skip_if(!known(), "the ordinary user kvtest cannot be made")
  probe <- shQuote(paste("test -r", shQuote(file.path(test_lib(), "kavelin", "DESCRIPTION"))))
  readable <- system2("su", c("kvtest", "-s", "/bin/sh", "-c", probe), stdout = FALSE,
                      stderr = FALSE) == 0L
  require_peer(readable, "a package library that the ordinary user kvtest can read")
  "kvtest"
}
