# What `cmake --install` gives a host: the public headers under include/rix, the static libraries
# (base, XIO streams, image library, module frame) with a CMake package (find_package(rix), targets
# rix::base, rix::xio, rix::image, rix::frame) and a pkg-config file (rix.pc), the modules in
# RIX_MODULE_INSTALL_DIR, the example host and its man page.
include(CMakePackageConfigHelpers)

install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rix FILES_MATCHING PATTERN "*.h")

# Besides the libraries their targets name, an installed host link needs the C++ runtime (the
# libraries are C++ behind C headers), the math library and dlopen; a sanitizer build's libraries
# also need the sanitizer runtimes.
set(rix_extra_libs ${CMAKE_DL_LIBS} stdc++ m)
set(rix_pc_extra "")
foreach(lib ${rix_extra_libs})
  string(APPEND rix_pc_extra " -l${lib}")
endforeach()
string(APPEND rix_pc_extra " -pthread")
if(RIX_SANITIZE)
  string(APPEND rix_pc_extra " -fsanitize=address,undefined")
endif()

set(rix_installed ksbase base ksxio xio ksimage image rixcommon frame)
while(rix_installed)
  list(POP_FRONT rix_installed target name)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  endif()
endwhile()
if(TARGET ksbase)
  foreach(lib ${rix_extra_libs})
    set_property(TARGET ksbase APPEND PROPERTY INTERFACE_LINK_LIBRARIES $<INSTALL_INTERFACE:${lib}>)
  endforeach()
  if(RIX_SANITIZE)
    set_property(TARGET ksbase APPEND PROPERTY INTERFACE_LINK_OPTIONS
      $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  endif()
endif()

set(RIX_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rix)
install(EXPORT rixTargets NAMESPACE rix:: DESTINATION ${RIX_CMAKE_INSTALL_DIR} FILE rixTargets.cmake)
configure_package_config_file(cmake/rixConfig.cmake.in ${CMAKE_BINARY_DIR}/rixConfig.cmake
  INSTALL_DESTINATION ${RIX_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR RIX_MODULE_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/rixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/rixConfig.cmake ${CMAKE_BINARY_DIR}/rixConfigVersion.cmake
  DESTINATION ${RIX_CMAKE_INSTALL_DIR})

# rix.pc finds the installation relative to its own folder, so it serves any --prefix.
file(RELATIVE_PATH rix_pc_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" rix_pc_prefix "${rix_pc_prefix}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(rix_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(rix_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/rix.pc.in ${CMAKE_BINARY_DIR}/rix.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/rix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
