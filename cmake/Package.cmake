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

# The Debian packages are made by debian/rules (dpkg-buildpackage -b), which builds and installs
# the tree with these rules; nothing here is specific to them.
