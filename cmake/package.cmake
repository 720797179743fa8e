# The installed C++ package: static libraries, headers, a CMake package
# (find_package(Gapbird CONFIG): Gapbird::model, Gapbird::view, Gapbird::env)
# and a pkg-config file (gapbird.pc).
if(NOT TARGET gapbird_env)
  return()
endif()
include(CMakePackageConfigHelpers)

set_target_properties(imagekit PROPERTIES OUTPUT_NAME gapbird_imagekit)
add_library(gapbird_model INTERFACE)
target_link_libraries(gapbird_model INTERFACE gapbird_rules)
set_target_properties(gapbird_model PROPERTIES EXPORT_NAME model)
set_target_properties(gapbird_view PROPERTIES EXPORT_NAME view)
set_target_properties(gapbird_env PROPERTIES EXPORT_NAME env)

install(TARGETS gapbird_files imagekit gapbird_number gapbird_random gapbird_abilities
                gapbird_constants gapbird_rules gapbird_view gapbird_env gapbird_model
        EXPORT GapbirdTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT GapbirdTargets NAMESPACE Gapbird::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Gapbird)
foreach(dir game view env platform/imagekit platform/files)
  install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gapbird/${dir}
          FILES_MATCHING PATTERN "*.hpp" PATTERN "program.hpp" EXCLUDE)
endforeach()

configure_package_config_file(cmake/GapbirdConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/GapbirdConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Gapbird)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/GapbirdConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/GapbirdConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/GapbirdConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Gapbird)
configure_file(cmake/gapbird.pc.in ${CMAKE_CURRENT_BINARY_DIR}/gapbird.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gapbird.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
