# Writes velmor.pc from velmor.pc.in at install time, for the prefix being installed to.
# Run by the install step with VELMOR_PC_IN, VELMOR_PC_OUT, VELMOR_PC_LIBDIR_REL,
# VELMOR_PC_INCLUDEDIR_REL and VELMOR_PC_VERSION set; directories that are not absolute
# are taken below the prefix.
set(VELMOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  set(dir "${VELMOR_PC_${kind}_REL}")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "\${prefix}/${dir}")
  endif()
  set(VELMOR_PC_${kind} "${dir}")
endforeach()
configure_file("${VELMOR_PC_IN}" "${VELMOR_PC_OUT}" @ONLY)
