# Test of the installed package, run by CTest as cmake -P with -DSTEP=...:
#   install       installs the build tree BUILD_DIR into WORK_DIR/prefix (a fresh prefix);
#   find_package  configures, builds and runs examples/consumer against that prefix with
#                 CMAKE_PREFIX_PATH, and checks that velmor came from the prefix;
#   pkg_config    compiles examples/consumer/consumer.c with the flags pkg-config gives for
#                 velmor from that prefix, links with an rpath to its libdir, and runs it;
#   python        imports the Python package from the prefix (PYTHON, with only
#                 PYTHON_DIR, the package's folder under the prefix, on PYTHONPATH) and
#                 checks that it and both libraries it loads come from the prefix.
# C_COMPILER and C_FLAGS (the sanitizer flags of a sanitizer build, else empty) are the
# build's own, so that the consumer is built like the library it links.
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${out}${err}")
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${WORK_DIR})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  foreach(file include/velmor.h lib/libvelmor.so lib/cmake/velmor/velmorConfig.cmake
               lib/cmake/velmor/velmorConfigVersion.cmake lib/pkgconfig/velmor.pc)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "not installed: ${prefix}/${file}")
    endif()
  endforeach()

elseif(STEP STREQUAL "find_package")
  set(build ${WORK_DIR}/find_package)
  file(REMOVE_RECURSE ${build})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${build}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${C_FLAGS}")
  if(NOT run_output MATCHES "velmor [0-9.]+ from ${prefix}/lib/cmake/velmor")
    message(FATAL_ERROR "velmor was not found in ${prefix}")
  endif()
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/consumer)

elseif(STEP STREQUAL "pkg_config")
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags velmor)
  separate_arguments(cflags UNIX_COMMAND "${run_output}")
  run(${PKG_CONFIG} --libs velmor)
  separate_arguments(libs UNIX_COMMAND "${run_output}")
  run(${PKG_CONFIG} --variable=libdir velmor)
  string(STRIP "${run_output}" libdir)
  if(NOT libdir STREQUAL "${prefix}/lib")
    message(FATAL_ERROR "velmor.pc names libdir ${libdir}, not ${prefix}/lib")
  endif()
  separate_arguments(flags UNIX_COMMAND "${C_FLAGS}")
  run(${C_COMPILER} ${flags} ${cflags} ${SOURCE_DIR}/examples/consumer/consumer.c
      -o ${WORK_DIR}/consumer_pkg_config ${libs} -lm -Wl,-rpath,${libdir})
  run(${WORK_DIR}/consumer_pkg_config)

elseif(STEP STREQUAL "python")
  set(ENV{PYTHONPATH} ${prefix}/${PYTHON_DIR})
  unset(ENV{VELMOR_LIBRARY})
  unset(ENV{VELMOR_LIBRARY_DIR})
  set(check [=[
import os, sys, velmor
prefix = os.path.realpath(sys.argv[1])
files = [velmor.__file__] + list(velmor.library_paths().values())
outside = [f for f in files if os.path.commonpath([os.path.realpath(f), prefix]) != prefix]
value = velmor.mvn_cdf([-1e300] * 3, [0, 0, 0], 0.5).value  # 1/(n + 1)
print("\n".join(files), value)
sys.exit("loaded from outside the prefix: %s" % outside if outside else
         0 if abs(value - 0.25) < 1e-14 else "P = %r, not 1/4" % value)
]=])
  run(${PYTHON} -c "${check}" ${prefix})

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
