include(CMakePackageConfigHelpers)

set(ORX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ORXLibLocal)
install(EXPORT ORXLibLocalTargets NAMESPACE ORXLibLocal:: DESTINATION ${ORX_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ORXLibLocalConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ORXLibLocalConfig.cmake INSTALL_DESTINATION ${ORX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ORXLibLocalConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ORXLibLocalConfig.cmake
  ${CMAKE_BINARY_DIR}/ORXLibLocalConfigVersion.cmake DESTINATION ${ORX_CMAKE_DIR} COMPONENT dev)

# The .pc file finds the prefix relative to itself: one ".." per component of the library
# folder, plus one for pkgconfig/.
set(ORX_PC_PREFIX "\${pcfiledir}/..")
string(REPLACE "/" ";" _orx_libdir_parts "${CMAKE_INSTALL_LIBDIR}")
foreach(_part IN LISTS _orx_libdir_parts)
  string(APPEND ORX_PC_PREFIX "/..")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orxliblocal.pc.in ${CMAKE_BINARY_DIR}/orxliblocal.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orxliblocal.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

# Debian packages, one per install component: `cpack -G DEB` in a build folder makes
#   orxliblocal      the shared libraries and orxlocal (component runtime)
#   orxliblocal-dev  the headers, the CMake package and the pkg-config file (component dev)
set(CPACK_PACKAGE_NAME orxliblocal)
set(CPACK_PACKAGE_VENDOR "TEKAgent")
set(CPACK_PACKAGE_CONTACT "TEKAgent developers <tekagent-dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "In-process services library of the TEKAgent server-management agent")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME orxliblocal)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME orxliblocal-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "orxliblocal (= ${PROJECT_VERSION}), libboost-dev (>= 1.74), pkg-config")
# Every build but a debug build packages stripped binaries.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
