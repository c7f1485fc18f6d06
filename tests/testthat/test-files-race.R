# A private key written into a folder that another user can write to (mode 0777, no sticky
# bit), while that user renames everything new in it and plants links and folders in its
# place: the key never lands in anything that user can read, no file of anybody else changes
# mode, and a write that succeeds leaves the whole key at the target. (A write that fails may
# leave there a link of that user's, moved by the rename that lost the race: that user can put
# one there by renaming it at any time, in such a folder.)

# The attacker, run as nobody until the file `stop` appears: every entry of the folder that is
# not the target and not its own is renamed away; in its place goes a link to a file of its own
# or to a file of root's, or (for a folder) a folder of its own holding such links, so that a
# writer that opens or cleans up by name writes into, or chmods, the attacker's choice.
attacker <- '
import os, sys, time
folder, target, mine, rootfile, stop = sys.argv[1:6]
n = 0
while not os.path.exists(stop):
    for name in os.listdir(folder):
        if name == target or name.startswith("x-"):
            continue
        n += 1
        was = os.path.join(folder, name)
        is_dir = os.path.isdir(was) and not os.path.islink(was)
        try:
            os.rename(was, os.path.join(folder, "x-%d" % n))
        except OSError:
            continue
        try:
            if is_dir:
                os.mkdir(was, 0o777)
                os.chmod(was, 0o777)
                os.symlink(mine, os.path.join(was, "key"))
                os.symlink(rootfile, os.path.join(was, "other"))
            else:
                os.symlink(mine if n % 2 else rootfile, was)
        except OSError:
            pass
    time.sleep(0)
'

# Run as nobody after the writes: the paths under `where` that nobody can read and that hold
# `marker`.
reader <- '
import os, sys
marker = sys.argv[1].encode()
for where in sys.argv[2:]:
    for root, dirs, files in os.walk(where):
        for f in files:
            p = os.path.join(root, f)
            try:
                with open(p, "rb") as h:
                    if marker in h.read():
                        print(p)
            except OSError:
                pass
'

test_that("a private key written in a folder others can write to never reaches them", {
  skip_on_os("windows")
  skip_if(Sys.info()[["effective_user"]] != "root", "needs root to run a second user")
  skip_if(system2("id", "nobody", stdout = FALSE, stderr = FALSE) != 0L, "no user nobody")
  skip_if(!file.exists("/usr/bin/python3") || !nzchar(Sys.which("setpriv")),
          "needs /usr/bin/python3 and setpriv")
  base <- tempfile("kvrace", tmpdir = "/tmp")
  dir.create(base)
  on.exit(unlink(base, recursive = TRUE), add = TRUE)
  Sys.chmod(base, "755")
  folder <- file.path(base, "shared")
  dir.create(folder)
  Sys.chmod(folder, "777", use_umask = FALSE)
  mine <- file.path(base, "mine") # nobody's own file, which it can read
  file.create(mine)
  system2("chown", c("nobody:nogroup", shQuote(mine)))
  Sys.chmod(mine, "666", use_umask = FALSE)
  rootfile <- file.path(base, "rootfile")
  writeLines("root only", rootfile)
  Sys.chmod(rootfile, "600", use_umask = FALSE)
  target <- file.path(folder, "key.pem")
  writeLines("old", target)
  stop_file <- file.path(base, "stop")
  script <- file.path(base, "attacker.py")
  writeLines(attacker, script)
  Sys.chmod(script, "644")

  key <- key_generate("p256")
  pem <- write_pem(key)
  marker <- strsplit(pem, "\n")[[1]][[2]] # a line of the key's Base64 body
  system2("setpriv", c("--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
                       script, folder, "key.pem", mine, rootfile, stop_file),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  on.exit(file.create(stop_file), add = TRUE, after = FALSE)
  Sys.sleep(0.3)
  ok <- 0L
  failed <- character(0)
  for (i in 1:300) {
    res <- tryCatch({
      write_pem(key, target)
      TRUE
    }, kavelin_error = function(e) conditionMessage(e))
    link <- Sys.readlink(target)
    if (isTRUE(res)) {
      ok <- ok + 1L
      expect_identical(link, "")
      expect_identical(readChar(target, 1e4, useBytes = TRUE), pem)
    } else {
      failed <- c(failed, res)
      # The old content, the whole key, or a link the other user made.
      expect_true(link %in% c(mine, rootfile) ||
                    readChar(target, 1e4, useBytes = TRUE) %in% c("old\n", pem))
    }
  }
  file.create(stop_file)
  Sys.sleep(0.3)
  expect_gt(ok, 0L)

  reader_script <- file.path(base, "reader.py")
  writeLines(reader, reader_script)
  Sys.chmod(reader_script, "644")
  found <- system2("setpriv", c("--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                "/usr/bin/python3", reader_script, shQuote(marker), base),
                   stdout = TRUE, stderr = TRUE)
  expect_identical(found, character(0)) # nothing nobody can read holds the key
  expect_identical(format(file.mode(rootfile)), "600")
  expect_identical(readLines(rootfile), "root only")
  expect_identical(file.size(mine), 0)
  # The failed writes were refused for the change under them, and left nothing of theirs behind.
  expect_true(all(grepl("another process renamed or replaced", failed)), label = failed[1])
  left <- list.files(folder, all.files = TRUE, no.. = TRUE)
  expect_false(any(grepl("^\\.kavelin-.*\\.tmp$", left) &
                   Sys.readlink(file.path(folder, left)) == "" &
                   file.info(file.path(folder, left))$uid == 0))
})
