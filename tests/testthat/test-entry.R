test_that("status codes are the twelve named codes", {
  codes <- .Call(kavelin:::kavelin_status_codes)
  expect_identical(unname(codes), 0:11)
  expect_identical(names(codes), c(
    "KAV_OK", "KAV_ERR_INVALID_ARGUMENT", "KAV_ERR_UNSUPPORTED", "KAV_ERR_BAD_LENGTH",
    "KAV_ERR_OVERLAP", "KAV_ERR_MEMORY", "KAV_ERR_BACKEND", "KAV_ERR_ABI",
    "KAV_ERR_INTERNAL", "KAV_ERR_NOT_READY", "KAV_ERR_ENTROPY", "KAV_ERR_AUTH"))
})

test_that("backend information describes the linked backend", {
  info <- .Call(kavelin:::kavelin_backend_info)
  expect_identical(names(info), c("backend_name", "backend_version", "random_backend",
                                  "abi_version", "hardware_acceleration",
                                  "aes_implementation"))
  expect_identical(info$backend_name, "Mbed TLS")
  expect_match(info$backend_version, "^3\\.6\\.[0-9]+$")
  expect_identical(info$random_backend, "getrandom")
  expect_identical(info$abi_version, 1L)
  # What the processor offers, read independently of the library.
  cpu_aes <- any(grepl("\\baes\\b", readLines("/proc/cpuinfo", warn = FALSE)))
  expect_identical(info$hardware_acceleration, cpu_aes)
  expect_identical(info$aes_implementation,
                   if (!cpu_aes) "software" else if (R.version$arch == "aarch64") "aesce" else "aesni")
})

test_that("the version reported is the one of the backend that was built", {
  built <- list.files(file.path(Sys.getenv("KAVELIN_SOURCE_ROOT", "../.."), ".deps", "src"),
                      pattern = "^mbedtls-[0-9.]+$")
  skip_if(length(built) == 0, "backend source tree not beside the tests")
  expect_identical(paste0("mbedtls-", .Call(kavelin:::kavelin_backend_info)$backend_version),
                   built[[1]])
})

test_that("routines are reachable only through their registered symbols", {
  expect_error(.Call("kavelin_status_codes", PACKAGE = "kavelin"))
  expect_error(.Call("kavelin_backend_info"))
  expect_length(.Call(kavelin:::kavelin_status_codes), 12)
})

test_that("the shared object exports kavelin's symbols and no backend function", {
  so <- getLoadedDLLs()[["kavelin"]][["path"]]
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm not available")
  syms <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  names <- sub("^.* ", "", syms[grepl(" [TDBR] ", syms)])
  expect_true(all(c("R_init_kavelin", "kav_init", "kav_get_info", "kav_int_calloc",
                    "kav_int_residue_control", "kavelin_backend_info",
                    "kavelin_crypt_call_methods", "kavelin_test_call_methods",
                    "kavelin_ext_call_methods") %in% names))
  foreign <- names[!grepl("^(kav_|kavelin_|R_init_kavelin$)", names) & !startsWith(names, "_")]
  expect_identical(foreign, character(0))
  expect_false(any(grepl("^(psa_|mbedtls_)", names)))
})
