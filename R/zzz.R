# Every C handle still held by an R object is freed while the code that frees it is still
# loaded: the finalizers registered for those objects point into the shared object, so they run
# now, before it goes away, and never afterwards.
.onUnload <- function(libpath) {
  .Call(kavelin_unload_finalizers)
  library.dynam.unload("kavelin", libpath)
}
