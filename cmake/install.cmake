# Install rules: libraries into <prefix>/lib, the public headers into
# <prefix>/include/dozudovur/, the CMake package (find_package(neb_dozudovur
# CONFIG REQUIRED) -> neb::dozudovur) and the pkg-config file neb_dozudovur.pc.
#
#   cmake --install <build> --prefix <P>
#
# The package is relocatable: the CMake files locate the prefix from their own
# place, and the .pc file is written at install time with the prefix given
# then (so --prefix works after configuring with another CMAKE_INSTALL_PREFIX).

include(CMakePackageConfigHelpers)

set(DZ_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/neb_dozudovur")
set(DZ_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/dozudovur")

# Imported names in the package: neb::dozudovur, neb::os_adapter, neb::ldap,
# neb::safec (and neb::safec_own for the project's own bounds-checked layer).
set_target_properties(neb_dozudovur PROPERTIES EXPORT_NAME dozudovur)
set_target_properties(neb_os_adapter PROPERTIES EXPORT_NAME os_adapter)
set_target_properties(neb_ldap PROPERTIES EXPORT_NAME ldap)
set_target_properties(neb_safec PROPERTIES EXPORT_NAME safec)

set(_dz_shared_libs neb_dozudovur neb_os_adapter neb_ldap)
if(TARGET neb_safec_own)
  set_target_properties(neb_safec_own PROPERTIES EXPORT_NAME safec_own)
  list(APPEND _dz_shared_libs neb_safec_own)
  set(DZ_USES_SAFECLIB 0)
else()
  set(DZ_USES_SAFECLIB 1)
endif()

# Installed libraries find each other beside themselves, wherever the prefix
# is moved to.
set_target_properties(${_dz_shared_libs} PROPERTIES INSTALL_RPATH "$ORIGIN")

# neb::safec only stands for the own layer: with safeclib nothing of it is
# exported (see component/src/mnt/dozudovur/CMakeLists.txt).
set(_dz_exported ${_dz_shared_libs})
if(NOT DZ_USES_SAFECLIB)
  list(APPEND _dz_exported neb_safec)
endif()
install(TARGETS ${_dz_exported}
  EXPORT neb_dozudovurTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${DZ_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The public headers (the PUBLIC_HEADER property of neb_dozudovur):
# talvo_adapt.h, the subsystem headers it includes (talvo_adapt_*.h), the
# adapter header they include, which itself includes only system headers,
# and dozudovur.hpp. The bounds-checked layer's header and the stand-in's
# header are internal to the library and not installed.

install(EXPORT neb_dozudovurTargets
  NAMESPACE neb::
  DESTINATION ${DZ_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/neb_dozudovurConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/neb_dozudovurConfig.cmake
  INSTALL_DESTINATION ${DZ_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/neb_dozudovurConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/neb_dozudovurConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/neb_dozudovurConfigVersion.cmake
  DESTINATION ${DZ_INSTALL_CMAKEDIR})

# pkg-config: everything but the prefix is known now; the prefix is filled in
# by the install step itself.
# No Requires on safeclib: pkg-config would then need libsafec.pc for
# --cflags and add its folder, though no installed header includes it.
if(DZ_USES_SAFECLIB)
  set(DZ_PC_LIBS_PRIVATE "-lneb_ldap -lsafec -pthread")
else()
  set(DZ_PC_LIBS_PRIVATE "-lneb_ldap -lneb_safec -pthread")
endif()
set(DZ_PC_PREFIX "@DZ_PC_PREFIX@") # kept for the install-time pass
configure_file(${CMAKE_CURRENT_LIST_DIR}/neb_dozudovur.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/neb_dozudovur.pc.in @ONLY)
install(CODE "
  set(DZ_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/neb_dozudovur.pc.in\"
    \"${CMAKE_CURRENT_BINARY_DIR}/neb_dozudovur.pc\" @ONLY)
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/neb_dozudovur.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
