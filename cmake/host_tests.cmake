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

find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME python.velmor
    COMMAND ${Python3_EXECUTABLE} -m unittest discover -s ${PROJECT_SOURCE_DIR}/python/tests)
  # The package's fits load the engine from the build's library folder.
  set(python_environment "${VELMOR_HOST_ENVIRONMENT}"
    "VELMOR_LIBRARY_DIR=$<TARGET_FILE_DIR:velmor_engine>"
    "PYTHONPATH=${PROJECT_SOURCE_DIR}/python" "PYTHONDONTWRITEBYTECODE=1")
  set_tests_properties(python.velmor PROPERTIES ENVIRONMENT "${python_environment}")
  # The Ohio example, which prints both tables of standard errors.
  add_test(NAME python.ohio
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/examples/python/ohio.py)
  set_tests_properties(python.ohio PROPERTIES ENVIRONMENT "${python_environment}")
else()
  message(STATUS "python3 not found: the Python package is not tested")
endif()

# The R host: its checks and the Ohio example, run with Rscript, which finds libvelmor.so
# and the engine's bridge velmor_r.so in the build's library folder (VELMOR_LIBRARY_DIR);
# reported as skipped on a machine without R or without R's headers (no bridge).
find_program(VELMOR_RSCRIPT Rscript)
foreach(script test_velmor ohio)
  set(name r.${script})
  if(VELMOR_RSCRIPT AND TARGET velmor_r)
    add_test(NAME ${name} COMMAND ${VELMOR_RSCRIPT} ${PROJECT_SOURCE_DIR}/examples/R/${script}.R)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "${VELMOR_HOST_ENVIRONMENT};VELMOR_LIBRARY_DIR=$<TARGET_FILE_DIR:velmor_r>")
  else()
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "Rscript or R headers not found: R host not tested")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "not found: R host not tested")
  endif()
endforeach()
