# One step of the R package's tests, run with cmake -P (STEP):
#   install  R CMD build of SOURCE_DIR/r-package into WORK_DIR (the tarball users get),
#            then R CMD INSTALL of that tarball into LIBRARY_DIR; NO_TEST_LOAD=ON skips
#            R's test load (a sanitizer build, whose libraries need a preloaded runtime);
#   check    R CMD check --no-manual of the tarball, its output in CHECK_DIR; fails on an
#            ERROR or a WARNING (R CMD check itself exits 0 on warnings), NOTEs listed.
# The package's configure finds the build's own libraries through VELMOR_LIBRARY_DIR and
# the headers through VELMOR_SOURCE_DIR, set in the test's environment, so the engine is
# not built again. R is the R executable.
cmake_minimum_required(VERSION 3.25)

function(run_r what)
  execute_process(COMMAND ${R} CMD ${ARGN} WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  message("${output}${errors}")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${what} failed (exit status ${code})")
  endif()
endfunction()

# The tarball R CMD build wrote in WORK_DIR.
function(find_tarball out)
  file(GLOB tarballs ${WORK_DIR}/velmor_*.tar.gz)
  list(LENGTH tarballs count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one velmor_*.tar.gz in ${WORK_DIR}, found ${count}")
  endif()
  set(${out} ${tarballs} PARENT_SCOPE)
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${WORK_DIR} ${LIBRARY_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR} ${LIBRARY_DIR})
  run_r("R CMD build" build --no-build-vignettes --no-manual ${SOURCE_DIR}/r-package)
  find_tarball(tarball)
  set(options "")
  if(NO_TEST_LOAD)
    set(options --no-test-load)
  endif()
  run_r("R CMD INSTALL" INSTALL ${options} --library=${LIBRARY_DIR} ${tarball})
elseif(STEP STREQUAL "check")
  find_tarball(tarball)
  file(REMOVE_RECURSE ${CHECK_DIR})
  file(MAKE_DIRECTORY ${CHECK_DIR})
  run_r("R CMD check" check --no-manual --output=${CHECK_DIR} ${tarball})
  file(STRINGS ${CHECK_DIR}/velmor.Rcheck/00check.log log)
  set(findings "")
  foreach(line IN LISTS log)
    if(line MATCHES "\\.\\.\\. (NOTE|WARNING|ERROR)$" OR line MATCHES "^Status:")
      string(APPEND findings "${line}\n")
    endif()
  endforeach()
  message("R CMD check findings:\n${findings}")
  if(findings MATCHES "WARNING|ERROR")
    message(FATAL_ERROR "R CMD check reported a WARNING or an ERROR: see "
      "${CHECK_DIR}/velmor.Rcheck/00check.log")
  endif()
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
