# The suite runs against the package installed in a temporary library (tools/r-check).
suppressPackageStartupMessages(library(kavelin))
