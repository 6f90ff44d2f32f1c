# Installation: the headers, libsonavel.so with its soname, the Sonavel CMake package
# (Sonavel::sonavel), sonavel.pc for pkg-config and the Python package, all relocatable, so that
# `cmake --install build --prefix DIR` gives a working tree under any DIR.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SONAVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sonavel CACHE STRING
  "Where SonavelConfig.cmake goes, relative to the prefix")
set(SONAVEL_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
  "Where sonavel.pc goes, relative to the prefix")

if(TARGET sonavel_api)
  target_compile_definitions(sonavel_api PRIVATE SONAVEL_VERSION="${PROJECT_VERSION}")
endif()

add_library(Sonavel::sonavel ALIAS sonavel)
set_target_properties(sonavel PROPERTIES EXPORT_NAME sonavel)
install(TARGETS sonavel EXPORT SonavelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/sonavel/sonavel.h include/sonavel/sonavel_c.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sonavel)

install(EXPORT SonavelTargets NAMESPACE Sonavel:: DESTINATION ${SONAVEL_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/install/SonavelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/SonavelConfig.cmake INSTALL_DESTINATION ${SONAVEL_INSTALL_CMAKEDIR})
# 0.x: a minor version may change the interface; from 1.0 on, the major version says so.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SonavelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/SonavelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/SonavelConfigVersion.cmake DESTINATION ${SONAVEL_INSTALL_CMAKEDIR})

# sonavel.pc finds the prefix from its own place (${pcfiledir}), so it stays right after
# `cmake --install --prefix` and when the tree is moved.
file(RELATIVE_PATH SONAVEL_PC_TO_PREFIX /prefix/${SONAVEL_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" SONAVEL_PC_TO_PREFIX "${SONAVEL_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/install/sonavel.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/sonavel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sonavel.pc DESTINATION ${SONAVEL_INSTALL_PKGCONFIGDIR})

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/python/CMakeLists.txt AND NOT WIN32)  # ctypes on Linux
  add_subdirectory(python)
endif()
