# Test of the installed package, run by CTest as cmake -P with -DSTEP=...:
#   install       installs the build tree BUILD_DIR into WORK_DIR/prefix (a fresh prefix);
#   find_package  configures, builds and runs examples/consumer against that prefix with
#                 CMAKE_PREFIX_PATH, and checks that velmor came from the prefix;
#   pkg_config    compiles examples/consumer/consumer.c with the flags pkg-config gives for
#                 velmor from that prefix, links with an rpath to its libdir, and runs it.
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

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
