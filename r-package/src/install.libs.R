# Installs the package library into libs/ and the velmor libraries it links (staged by
# configure in velmor-libs/) into lib/, where its run path finds them.
libs <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(libs, recursive = TRUE, showWarnings = FALSE)
file.copy(paste0("velmor", SHLIB_EXT), libs, overwrite = TRUE)
if (file.exists("symbols.rds")) file.copy("symbols.rds", libs, overwrite = TRUE)
lib <- file.path(R_PACKAGE_DIR, "lib")
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
file.copy(list.files("velmor-libs", full.names = TRUE), lib, overwrite = TRUE)
