# A short tour of kavelin from R.
library(kavelin)

cat("Backend information:\n")
str(.Call(kavelin:::kavelin_backend_info))

cat("\nStatus codes:\n")
print(.Call(kavelin:::kavelin_status_codes))
