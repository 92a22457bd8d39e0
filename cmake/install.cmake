include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The SONAME carries the major version: applications built against 1.x keep
# loading any later 1.y.
set_target_properties(zr_iot_sdk PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

set(ZR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zr_iot_sdk)
set(ZR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zr_iot_sdk)

target_include_directories(zr_iot_sdk INTERFACE $<INSTALL_INTERFACE:${ZR_INSTALL_INCLUDEDIR}>)
install(TARGETS zr_iot_sdk EXPORT zr_iot_sdk_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
file(GLOB ZR_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${ZR_PUBLIC_HEADERS} DESTINATION ${ZR_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT zr_iot_sdk_targets NAMESPACE zr_iot_sdk:: DESTINATION ${ZR_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/zr_iot_sdk-config.cmake.in
  ${PROJECT_BINARY_DIR}/zr_iot_sdk-config.cmake INSTALL_DESTINATION ${ZR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zr_iot_sdk-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zr_iot_sdk-config.cmake ${PROJECT_BINARY_DIR}/zr_iot_sdk-config-version.cmake
  DESTINATION ${ZR_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config paths are relative to the file's own folder so that the installed
# tree works wherever --prefix put it.
file(RELATIVE_PATH ZR_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/zr_iot_sdk.pc.in ${PROJECT_BINARY_DIR}/zr_iot_sdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zr_iot_sdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
