# Helpers of the self-check tests: calling a kavelin_test_* routine by its short name, reading
# the NIST Monte Carlo files, and running a routine with an allocation failure planted at every
# allocation point in turn.

# .Call of kavelin_test_<name> through its registered symbol.
sc <- function(name, ...) {
  .Call(get(paste0("kavelin_test_", name), envir = asNamespace("kavelin")), ...)
}

# The message of the error that expr raises (NA when it raises none).
sc_error <- function(expr) {
  tryCatch({
    force(expr)
    NA_character_
  }, error = function(e) conditionMessage(e))
}

# The status names every self-check reports, by code.
status_name <- function(code) names(.Call(kavelin:::kavelin_status_codes))[code + 1L]

# The AESAVS CBC Monte Carlo files (a copy of those kept with the native suite).
aesavs_dir <- function() test_path("vectors", "aesavs")

# Runs f() with the n-th allocation point failing, for n = 1, 2, ... until a run finishes
# without reaching the planted failure. Each run must either succeed or raise the routine's own
# failure message naming KAV_ERR_MEMORY, and must leave the live-context count where it was.
# Returns the number of runs in which the failure fired.
sweep_alloc_failures <- function(f, label, max_points = 200) {
  gc()
  live <- k_live()
  fired <- 0L
  for (n in seq_len(max_points)) {
    k_fail_at(n)
    msg <- sc_error(f())
    left <- k_fail_at(0)
    expect_identical(k_live(), live, label = sprintf("%s, failure at point %d", label, n))
    if (!is.na(msg)) {
      expect_match(msg, sprintf("^kavelin: %s failed: .*\\((KAV_ERR_MEMORY)\\)$", label),
                   label = sprintf("%s, failure at point %d", label, n))
    }
    if (left > 0) break # the run used fewer than n allocation points
    fired <- fired + 1L
  }
  fired
}
