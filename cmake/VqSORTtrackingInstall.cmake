# Install rules: the library (libVqSORTtracking.so.0.5.0, soname libVqSORTtracking.so.0), the
# headers under include/VqSORTtracking, a CMake package giving VqSORTtracking::VqSORTtracking
# and a pkg-config file. Both package files locate the prefix from where they are installed,
# so a tree installed with `cmake --install --prefix DIR` works wherever DIR is. libVqSORTmot
# (mot/CMakeLists.txt) joins the same export set, beside the tracker, with its own .pc file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VQSORT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VqSORTtracking)
set(VQSORT_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS VqSORTtracking EXPORT VqSORTtrackingTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VqSORTtracking
  FILES_MATCHING PATTERN "*.h")

install(EXPORT VqSORTtrackingTargets
  NAMESPACE VqSORTtracking::
  DESTINATION ${VQSORT_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VqSORTtrackingConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VqSORTtrackingConfig.cmake
  INSTALL_DESTINATION ${VQSORT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VqSORTtrackingConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/VqSORTtrackingConfig.cmake
  ${PROJECT_BINARY_DIR}/VqSORTtrackingConfigVersion.cmake
  DESTINATION ${VQSORT_CMAKE_DIR})

# ${pcfiledir} is the directory of the .pc file: the prefix is that many levels up.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VQSORT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _vq_up /prefix/${VQSORT_PKGCONFIG_DIR} /prefix)
  string(REGEX REPLACE "/$" "" _vq_up "${_vq_up}")
  set(VQSORT_PC_PREFIX "\${pcfiledir}/${_vq_up}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/VqSORTtracking.pc.in
  ${PROJECT_BINARY_DIR}/VqSORTtracking.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/VqSORTtracking.pc DESTINATION ${VQSORT_PKGCONFIG_DIR})
