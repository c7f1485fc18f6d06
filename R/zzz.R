# Every C handle still held by an R object is freed while the code that frees it is still
# loaded: the finalizers registered for those objects point into the shared object, so they run
# now, before it goes away, and never afterwards. Closing the shared object then stops the
# backend and gives back the memory it keeps (a destructor of the shared object: R does not look
# up an unload routine of a library whose dynamic symbols are off).
#
# Not while a kavelin function is running, though: a handler of an interrupt or a condition
# signalled inside one can call unloadNamespace(), and the function goes on when the handler
# returns, in code and with handles that must still be there. The error refuses that. R's
# unloadNamespace() turns it into a warning and still drops the namespace, but the shared object
# stays loaded with everything it holds; a later loadNamespace() uses it as it is.
.onUnload <- function(libpath) {
  if (.kav_running()) {
    stop("kavelin cannot be unloaded while one of its functions is running; ",
         "its shared library stays loaded", call. = FALSE)
  }
  .Call(kavelin_unload_finalizers)
  library.dynam.unload("kavelin", libpath)
}

# TRUE when a function of this namespace (or a closure made by one) is on the call stack below
# the caller, .onUnload.
.kav_running <- function() any(.kav_frames() < sys.nframe() - 1L)
