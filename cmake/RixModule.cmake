# Helpers shared by the subsystem folders.
include(GNUInstallDirs)

# Where an installation keeps the format modules, and that folder relative to the programs' one
# (the installed example host finds the modules through it).
set(RIX_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/rix)
file(RELATIVE_PATH RIX_MODULE_RELDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/rix)

# rix_static_library(NAME DIR...): a static library of every .c/.cpp below the folders given.
# Installed libraries take their headers from the installed include/rix folder.
function(rix_static_library name)
  set(srcs)
  foreach(dir ${ARGN})
    file(GLOB s CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/rix>)
  install(TARGETS ${name} EXPORT rixTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# rix_module(NAME OUTPUT_NAME EXPORTS_FILE LIBS...): a format module as a shared library
# whose dynamic symbol table holds exactly the names of its version script.
function(rix_module name output exports)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} SHARED ${srcs})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${output} PREFIX "lib"
    LINK_DEPENDS ${exports})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE "-Wl,--version-script=${exports}" "-Wl,--no-undefined"
    "-Wl,-Bsymbolic")
  install(TARGETS ${name} LIBRARY DESTINATION ${RIX_MODULE_INSTALL_DIR})
endfunction()
