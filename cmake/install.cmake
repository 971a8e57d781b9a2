# Installation of libvelmor.so and velmor.h, with the package files a user's build finds
# them through: a CMake package configuration (find_package(velmor), imported target
# velmor::velmor) and a pkg-config file velmor.pc. Included from the top-level list file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELMOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velmor)

# libvelmor.so.0 is the run-time name; libvelmor.so links to it for linking.
set_target_properties(velmor PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

install(TARGETS velmor EXPORT velmorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velmor.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The fitting engine, libvelmor_engine.so.0 and velmor_engine.h, for hosts that load it by
# name (its version and soname are set where it is defined, engine/CMakeLists.txt).
install(TARGETS velmor_engine
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/engine/include/velmor_engine.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT velmorTargets NAMESPACE velmor:: DESTINATION ${VELMOR_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velmorConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/velmorConfig.cmake INSTALL_DESTINATION ${VELMOR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/velmorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velmorConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/velmorConfigVersion.cmake
  DESTINATION ${VELMOR_CMAKE_DIR} COMPONENT development)

# velmor.pc names the prefix given at install time (cmake --install --prefix DIR), so the
# install step writes it (write_pc.cmake) before installing it like any file.
set(VELMOR_PC_FILE ${CMAKE_CURRENT_BINARY_DIR}/velmor.pc)
install(CODE "
  set(VELMOR_PC_IN \"${CMAKE_CURRENT_LIST_DIR}/velmor.pc.in\")
  set(VELMOR_PC_OUT \"${VELMOR_PC_FILE}\")
  set(VELMOR_PC_LIBDIR_REL \"${CMAKE_INSTALL_LIBDIR}\")
  set(VELMOR_PC_INCLUDEDIR_REL \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VELMOR_PC_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/write_pc.cmake\")
" COMPONENT development)
install(FILES ${VELMOR_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# The Python package velmor, as pip installs it: its modules with copies of both libraries
# inside it, in velmor/_libs under their run-time names, where it looks first; so it needs
# no library path. VELMOR_PYTHON_INSTALL_DIR is its folder, relative to the prefix or
# absolute (Debian's Python reads /usr/lib/python3/dist-packages, and for /usr/local
# lib/python3.X/dist-packages; elsewhere put the folder on PYTHONPATH). No pip metadata is
# written: pip neither lists nor uninstalls this copy.
set(VELMOR_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
  "Folder of the installed Python package velmor (relative to the prefix, or absolute)")
set(velmor_python_package ${VELMOR_PYTHON_INSTALL_DIR}/velmor)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/velmor/ DESTINATION ${velmor_python_package}
  COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
foreach(library velmor velmor_engine)
  install(FILES $<TARGET_FILE:${library}> DESTINATION ${velmor_python_package}/_libs
    RENAME lib${library}.so.${PROJECT_VERSION_MAJOR} COMPONENT python)
endforeach()
