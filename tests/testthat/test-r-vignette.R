# The vignette's password example works as a reader would run it: encrypt and save in one R
# session, decrypt in another with only the saved file and the password.

vignette_chunk <- function(label) {
  rmd <- c(test_path("..", "..", "vignettes", "kavelin.Rmd"),
           system.file("doc", "kavelin.Rmd", package = "kavelin"))
  rmd <- rmd[nzchar(rmd) & file.exists(rmd)]
  require_peer(length(rmd) > 0L, "the vignette's source")
  lines <- readLines(rmd[[1]])
  from <- grep(sprintf("^```\\{r %s[,}]", label), lines)
  expect_length(from, 1L)
  to <- from + which(lines[-seq_len(from)] == "```")[[1]]
  lines[(from + 1L):(to - 1L)]
}

test_that("the vignette's password-encrypted file decrypts in a new session", {
  dir <- scratch_dir()
  path <- file.path(dir, "mtcars.csv")
  write.csv(mtcars, path)
  enc_path <- file.path(dir, "mtcars.enc.rds")
  out <- file.path(dir, "out")
  run <- function(label, tail = character(0)) {
    script <- file.path(dir, paste0(label, ".R"))
    writeLines(c(sprintf("library(kavelin, lib.loc = %s)", deparse(test_lib())),
                 sprintf("path <- %s", deparse(path)), sprintf("enc_path <- %s", deparse(enc_path)),
                 vignette_chunk(label), tail), script)
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
            stdout = FALSE, stderr = FALSE)
  }
  expect_identical(run("password-encrypt"), 0L)
  stored <- readRDS(enc_path)
  expect_setequal(names(stored), c("salt", "iterations", "nonce", "ciphertext"))
  expect_identical(run("password-decrypt", sprintf("writeBin(opened, %s)", deparse(out))), 0L)
  expect_identical(readBin(out, "raw", file.size(out)), readBin(path, "raw", file.size(path)))
})
