# The Python package as its users install it, run by CTest as cmake -P with -DSTEP=...:
#   install  pip install --no-build-isolation --target WORK_DIR/target SOURCE_DIR/python
#   wheel    pip wheel --no-build-isolation -w WORK_DIR SOURCE_DIR/python
# PYTHON is the interpreter, LIBRARY_DIR the build's library folder: setup.py copies the
# libraries from there (VELMOR_LIBRARY_DIR) instead of building them again, so a sanitizer
# build tests its own libraries. WORK_DIR is emptied first; setuptools' own build files go
# to WORK_DIR/setuptools, never into the source tree. Offline: no index, no dependencies.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(ENV{VELMOR_LIBRARY_DIR} ${LIBRARY_DIR})
set(ENV{VELMOR_PYTHON_BUILD_DIR} ${WORK_DIR}/setuptools)
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
set(pip_options --no-build-isolation --no-deps --no-index --no-cache-dir)

if(STEP STREQUAL "install")
  set(command ${PYTHON} -m pip install ${pip_options} --target ${WORK_DIR}/target
      ${SOURCE_DIR}/python)
elseif(STEP STREQUAL "wheel")
  set(command ${PYTHON} -m pip wheel ${pip_options} -w ${WORK_DIR} ${SOURCE_DIR}/python)
else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()

execute_process(COMMAND ${command} WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "${out}${err}")
if(NOT status EQUAL 0)
  list(JOIN command " " text)
  message(FATAL_ERROR "failed (${status}): ${text}")
endif()
