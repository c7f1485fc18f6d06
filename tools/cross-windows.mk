# A stand-in for R for Windows' make configuration (etc/Makeconf) and its rules for a package's
# DLL (share/make/winshlib.mk), with the cross compilers: tools/cross-windows runs
#   make -f Makevars.win -f tools/cross-windows.mk SHLIB=kavelin.dll ...
# in the package's src/, as R CMD INSTALL does under Rtools. Given on the command line: TRIPLE,
# R_INCLUDE_DIR (R's headers) and RLIBDIR (where libR.dll.a, the import library for R.dll, is).
BINPREF = $(TRIPLE)-
CC = $(BINPREF)gcc-posix
CXX17 = $(BINPREF)g++-posix -std=gnu++17
CXX17FLAGS = -O2 -Wall -mfpmath=sse -msse2 -mstackrealign
NM = $(BINPREF)nm
SED = sed
# R's own flags are -s -static-libgcc; -static stands for Rtools' compilers, which carry only
# static runtime libraries (libstdc++, winpthread), where Debian's link the DLLs by default.
DLLFLAGS = -s -static-libgcc -static
SHLIB_LD = $(CXX17)
LIBR = $(RLIBDIR)/libR.dll.a
ALL_CPPFLAGS = $(PKG_CPPFLAGS) -I"$(R_INCLUDE_DIR)" -DNDEBUG
ALL_LIBS = $(PKG_LIBS) $(LIBR)

BASE = $(basename $(SHLIB))

%.o: %.cpp
	$(CXX17) $(ALL_CPPFLAGS) $(CXX17FLAGS) -c $< -o $@

objects: $(OBJECTS)

# As R links a package's DLL when the package has $(BASE)-win.def. (Without one, R would export
# every global name of the objects; here that is a failure.)
$(SHLIB): $(OBJECTS)
	@if test -e "$(BASE)-win.def"; then \
	  echo $(SHLIB_LD) -shared $(DLLFLAGS) -o $@ $(BASE)-win.def $(OBJECTS) $(ALL_LIBS); \
	  $(SHLIB_LD) -shared $(DLLFLAGS) -o $@ $(BASE)-win.def $(OBJECTS) $(ALL_LIBS); \
	else \
	  echo "no $(BASE)-win.def" >&2; exit 1; \
	fi

.PHONY: objects
