# R CMD check runs the suite here. Tests that need what a user's machine may lack (the openssl
# command as a peer, the kavelinconsumer test package, the larger published vector files) skip
# with a message; `make check` runs the same suite with all of them present.
library(testthat)
library(kavelin)

test_check("kavelin")
