# Tests of the library as its users reach it: installed and found by a consumer through
# find_package and through pkg-config. Included from the top-level list file when the
# tests are built.
set(VELMOR_INSTALL_TEST_DIR ${CMAKE_BINARY_DIR}/install-test)
set(VELMOR_HOST_C_FLAGS "")
if(VELMOR_SANITIZE)
  set(VELMOR_HOST_C_FLAGS "-fsanitize=address,undefined")
endif()
set(install_test_args -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBUILD_DIR=${CMAKE_BINARY_DIR}
  -DWORK_DIR=${VELMOR_INSTALL_TEST_DIR} -DC_COMPILER=${CMAKE_C_COMPILER}
  "-DC_FLAGS=${VELMOR_HOST_C_FLAGS}")

add_test(NAME install.prefix
  COMMAND ${CMAKE_COMMAND} ${install_test_args} -DSTEP=install
          -P ${PROJECT_SOURCE_DIR}/cmake/test_install.cmake)
set_tests_properties(install.prefix PROPERTIES FIXTURES_SETUP velmor_installed)

add_test(NAME install.find_package
  COMMAND ${CMAKE_COMMAND} ${install_test_args} -DSTEP=find_package
          -P ${PROJECT_SOURCE_DIR}/cmake/test_install.cmake)
set_tests_properties(install.find_package PROPERTIES FIXTURES_REQUIRED velmor_installed)

find_program(VELMOR_PKG_CONFIG pkg-config)
add_test(NAME install.pkg_config
  COMMAND ${CMAKE_COMMAND} ${install_test_args} -DSTEP=pkg_config
          -DPKG_CONFIG=${VELMOR_PKG_CONFIG} -P ${PROJECT_SOURCE_DIR}/cmake/test_install.cmake)
set_tests_properties(install.pkg_config PROPERTIES FIXTURES_REQUIRED velmor_installed)
if(NOT VELMOR_PKG_CONFIG)
  # Reported as skipped, not passed, on a machine without pkg-config.
  set_tests_properties(install.pkg_config PROPERTIES DISABLED ON)
endif()

# Hosts that load the built library at run time (VELMOR_LIBRARY names it). In a sanitizer
# build the interpreter is not instrumented, so the sanitizer runtimes are preloaded and
# leak detection is off (the interpreter's own allocations at exit are not the library's).
set(VELMOR_HOST_ENVIRONMENT "VELMOR_LIBRARY=$<TARGET_FILE:velmor>")
if(VELMOR_SANITIZE)
  set(preload "")
  foreach(runtime libasan.so libubsan.so)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND preload ${path})
  endforeach()
  list(JOIN preload ":" preload)
  list(APPEND VELMOR_HOST_ENVIRONMENT "LD_PRELOAD=${preload}"
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()

# The Python package, tested as installed: python.install pip-installs it into
# <build>/python-package/target (its libraries copied from this build's library folder),
# python.wheel builds its wheel into <build>/python-wheel, then python.velmor runs pytest
# on python/tests with only that target on PYTHONPATH, and python.ohio runs the example.
# The interpreter is VELMOR_PYTHON, else Debian's /usr/bin/python3, else the python3 CMake
# finds, the first that imports pytest, pip, setuptools and wheel; without one the tests
# are reported as skipped. The sanitizer runtimes are preloaded as for every host, and
# VELMOR_LIBRARY is not set, so that the package loads the libraries it carries.
set(VELMOR_PYTHON "" CACHE FILEPATH
  "Python of the Python package's tests (empty: /usr/bin/python3, else python3 on the path)")
find_package(Python3 COMPONENTS Interpreter)
set(velmor_test_python "")
foreach(candidate ${VELMOR_PYTHON} /usr/bin/python3 ${Python3_EXECUTABLE})
  if(NOT velmor_test_python AND EXISTS ${candidate})
    execute_process(COMMAND ${candidate} -c "import setuptools, wheel, pip, pytest"
      RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      set(velmor_test_python ${candidate})
    endif()
  endif()
endforeach()
set(python_tests python.install python.wheel python.velmor python.ohio install.python)
if(velmor_test_python)
  set(python_target ${CMAKE_BINARY_DIR}/python-package/target)
  foreach(step install wheel)
    set(work ${CMAKE_BINARY_DIR}/python-package)
    if(step STREQUAL "wheel")
      set(work ${CMAKE_BINARY_DIR}/python-wheel)
    endif()
    add_test(NAME python.${step}
      COMMAND ${CMAKE_COMMAND} -DSTEP=${step} -DPYTHON=${velmor_test_python}
              -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${work}
              -DLIBRARY_DIR=$<TARGET_FILE_DIR:velmor_engine>
              -P ${PROJECT_SOURCE_DIR}/cmake/python_package.cmake)
    set_tests_properties(python.${step} PROPERTIES FIXTURES_SETUP velmor_python_${step})
  endforeach()
  set(python_environment "${VELMOR_HOST_ENVIRONMENT}")
  list(FILTER python_environment EXCLUDE REGEX "^VELMOR_LIBRARY=")
  list(APPEND python_environment "PYTHONPATH=${python_target}" "PYTHONDONTWRITEBYTECODE=1"
    "VELMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "VELMOR_INSTALLED_TARGET=${python_target}"
    "VELMOR_WHEEL_DIR=${CMAKE_BINARY_DIR}/python-wheel")
  add_test(NAME python.velmor
    COMMAND ${velmor_test_python} -m pytest -q -p no:cacheprovider
            ${PROJECT_SOURCE_DIR}/python/tests)
  set_tests_properties(python.velmor PROPERTIES ENVIRONMENT "${python_environment}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    FIXTURES_REQUIRED "velmor_python_install;velmor_python_wheel")
  # The Ohio example, which prints both tables of standard errors.
  add_test(NAME python.ohio
    COMMAND ${velmor_test_python} ${PROJECT_SOURCE_DIR}/examples/python/ohio.py)
  set_tests_properties(python.ohio PROPERTIES ENVIRONMENT "${python_environment}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} FIXTURES_REQUIRED velmor_python_install)
  # The package that cmake --install put under the prefix of install.prefix.
  add_test(NAME install.python
    COMMAND ${CMAKE_COMMAND} ${install_test_args} -DSTEP=python
            -DPYTHON=${velmor_test_python} -DPYTHON_DIR=${VELMOR_PYTHON_INSTALL_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/test_install.cmake)
  set(install_python_environment "${VELMOR_HOST_ENVIRONMENT}")
  list(FILTER install_python_environment EXCLUDE REGEX "^VELMOR_LIBRARY=")
  set_tests_properties(install.python PROPERTIES FIXTURES_REQUIRED velmor_installed
    ENVIRONMENT "${install_python_environment};PYTHONDONTWRITEBYTECODE=1")
  if(IS_ABSOLUTE "${VELMOR_PYTHON_INSTALL_DIR}")  # not under the test's prefix
    set_tests_properties(install.python PROPERTIES DISABLED ON)
  endif()
else()
  foreach(name ${python_tests})
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo
      "no Python with pytest, pip, setuptools and wheel found: Python package not tested")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "Python package not tested")
  endforeach()
endif()

# The R package (r-package/): r.install builds its tarball (R CMD build) and installs it
# into <build>/r-library against the build's own libraries (a fixture); r.check runs R CMD
# check --no-manual on the tarball (output in <build>/r-check; fails on an ERROR or a
# WARNING); r.tests runs its testthat tests against the installed copy; r.ohio the Ohio
# example. In a sanitizer build R loads the instrumented libraries with the runtimes
# preloaded (VELMOR_HOST_ENVIRONMENT), the install skips R's test load, and R CMD check,
# which starts many R processes, runs in the other builds only. Reported as skipped on a
# machine without R.
find_program(VELMOR_R_COMMAND R)
find_program(VELMOR_RSCRIPT Rscript)
set(r_tests r.install r.check r.tests r.ohio)
if(VELMOR_R_COMMAND AND VELMOR_RSCRIPT)
  set(r_library ${CMAKE_BINARY_DIR}/r-library)
  # configure takes the build's libraries and the repository's headers.
  set(r_build_environment "VELMOR_LIBRARY_DIR=$<TARGET_FILE_DIR:velmor_engine>"
    "VELMOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "_R_CHECK_FORCE_SUGGESTS_=false")
  set(r_step_args -DR=${VELMOR_R_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DWORK_DIR=${CMAKE_BINARY_DIR}/r-package -DLIBRARY_DIR=${r_library}
    -DCHECK_DIR=${CMAKE_BINARY_DIR}/r-check -DNO_TEST_LOAD=${VELMOR_SANITIZE})
  foreach(step install check)
    add_test(NAME r.${step} COMMAND ${CMAKE_COMMAND} ${r_step_args} -DSTEP=${step}
      -P ${PROJECT_SOURCE_DIR}/cmake/r_package.cmake)
    set_tests_properties(r.${step} PROPERTIES ENVIRONMENT "${r_build_environment}")
  endforeach()
  set_tests_properties(r.install PROPERTIES FIXTURES_SETUP velmor_r_installed)
  set_tests_properties(r.check PROPERTIES FIXTURES_REQUIRED velmor_r_installed TIMEOUT 1500)
  if(VELMOR_SANITIZE)
    set_tests_properties(r.check PROPERTIES DISABLED ON)
  endif()
  add_test(NAME r.tests COMMAND ${VELMOR_RSCRIPT} -e
    "testthat::test_dir('${PROJECT_SOURCE_DIR}/r-package/tests/testthat', package = 'velmor', load_package = 'installed', stop_on_failure = TRUE)")
  add_test(NAME r.ohio COMMAND ${VELMOR_RSCRIPT} ${PROJECT_SOURCE_DIR}/examples/R/ohio.R)
  set(r_run_environment "${VELMOR_HOST_ENVIRONMENT}" "R_LIBS=${r_library}")
  set_tests_properties(r.tests r.ohio PROPERTIES FIXTURES_REQUIRED velmor_r_installed
    ENVIRONMENT "${r_run_environment}")
else()
  foreach(name ${r_tests})
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "R not found: R package not tested")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "not found: R package not tested")
  endforeach()
endif()
