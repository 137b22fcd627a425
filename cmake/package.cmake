# What an application developer installs besides the library and the tools:
# a pkg-config file, a CMake package exporting varix::varix, and the files
# that the demo and the examples use on the simulated machine.
include(CMakePackageConfigHelpers)

set(VARIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/varix)
set(VARIX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(VARIX_DATA_DIR ${CMAKE_INSTALL_DATADIR}/varix)

# The data lie in the build tree as they are installed, so that the examples
# take them from one place, `varix_DATADIR`, whether they are built here or
# against an installed varix (whose package sets it).
set(varix_DATADIR ${PROJECT_BINARY_DIR}/share/varix)
configure_file(${PROJECT_SOURCE_DIR}/examples/system.dat ${varix_DATADIR}/system.dat COPYONLY)
# A small executable with both platform symbols: the simulated card's boot
# monitor starts it like the card's operating system.
configure_file(${PROJECT_SOURCE_DIR}/tests/data/boot_os.elf ${varix_DATADIR}/sim-os.elf COPYONLY)
install(FILES ${varix_DATADIR}/system.dat ${varix_DATADIR}/sim-os.elf DESTINATION ${VARIX_DATA_DIR})

install(EXPORT varixTargets NAMESPACE varix:: DESTINATION ${VARIX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/varixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/varixConfig.cmake
  INSTALL_DESTINATION ${VARIX_CMAKE_DIR}
  PATH_VARS VARIX_DATA_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/varixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/varixConfig.cmake ${PROJECT_BINARY_DIR}/varixConfigVersion.cmake
  DESTINATION ${VARIX_CMAKE_DIR})

# The prefix is found from the file's own place, so the file stays right
# for a prefix chosen at install time (cmake --install --prefix).
file(RELATIVE_PATH VARIX_PC_TO_PREFIX /${VARIX_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" VARIX_PC_TO_PREFIX "${VARIX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/varix.pc.in ${PROJECT_BINARY_DIR}/varix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/varix.pc DESTINATION ${VARIX_PKGCONFIG_DIR})
