# A fresh folder for the files of one test, inside R's temporary folder (which R removes at the
# end of the session).
scratch_dir <- function() {
  dir <- tempfile("kv")
  dir.create(dir)
  dir
}
