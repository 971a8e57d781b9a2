# Package hooks: the compiled code is loaded by the namespace (useDynLib) and unloaded
# with it, so that a reinstalled package's library replaces the old one in a session.
.onUnload <- function(libpath) library.dynam.unload("velmor", libpath)

# The version of the fitting engine the package was built with, "major.minor.patch".
velmor_engine_version <- function() .Call(velmor_r_engine_version)
