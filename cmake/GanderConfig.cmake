# find_package(Gander [0.1]): Gander as `make install` installs it. Link
# Gander::gander (the library interface, <gander/...>) or Gander::component
# (TGander, <gander/component/Gander.h>); the same names exist in the tree,
# for a project that adds it with add_subdirectory. GanderConfigVersion.cmake
# beside this file answers the version asked for.
#
# Written by hand rather than by install(EXPORT): scripts/install-gander
# copies a fixed list of files read as the tree's owner, and install(EXPORT)
# writes its files under a directory CMake names and per build type, which a
# fixed list cannot name. Keep the links below as the layers' CMakeLists.txt
# files have them; Consumer_package_test links and runs a capture with them.
get_filename_component(_gander_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
include(CMakeFindDependencyMacro)
find_dependency(Threads)

foreach(_gander_layer base platform driver capture component library)
  set(_gander_target Gander::${_gander_layer})
  if(_gander_layer STREQUAL library)
    set(_gander_target Gander::gander)
  endif()
  if(NOT TARGET ${_gander_target})
    add_library(${_gander_target} STATIC IMPORTED)
    set_target_properties(${_gander_target} PROPERTIES
      IMPORTED_LOCATION "${_gander_prefix}/lib/gander/libgander_${_gander_layer}.a"
      INTERFACE_INCLUDE_DIRECTORIES "${_gander_prefix}/include")
  endif()
  # The names of earlier installs (Gander::gander_component, ...).
  if(NOT _gander_layer STREQUAL library AND NOT TARGET Gander::gander_${_gander_layer})
    add_library(Gander::gander_${_gander_layer} INTERFACE IMPORTED)
    set_property(TARGET Gander::gander_${_gander_layer} PROPERTY
      INTERFACE_LINK_LIBRARIES ${_gander_target})
  endif()
endforeach()
if(NOT TARGET Gander::Packet)
  add_library(Gander::Packet SHARED IMPORTED)
  set_target_properties(Gander::Packet PROPERTIES
    IMPORTED_LOCATION "${_gander_prefix}/lib/libPacket.so"
    INTERFACE_INCLUDE_DIRECTORIES "${_gander_prefix}/include")
endif()
# What each layer links, as in the tree's CMakeLists.txt files.
set_property(TARGET Gander::driver PROPERTY INTERFACE_LINK_LIBRARIES Gander::base)
# libpcap: the capture layer's filter compiler.
set_property(TARGET Gander::capture PROPERTY INTERFACE_LINK_LIBRARIES Gander::base ${CMAKE_DL_LIBS} pcap)
# The capture layer loads libPacket.so by name (dlopen) when the program
# starts; the run path of every program that links it names the lib
# directory beside this package, wherever the prefix is, so the loader's
# ordinary search finds it with no line of the program's own. (The loader
# keeps an absolute run path also in secure-execution mode; install-gander
# installs only into directories that root alone may change.)
set_property(TARGET Gander::capture PROPERTY INTERFACE_LINK_OPTIONS "LINKER:-rpath,${_gander_prefix}/lib")
set_property(TARGET Gander::platform PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
set_property(TARGET Gander::component PROPERTY
  INTERFACE_LINK_LIBRARIES Gander::capture Gander::platform)
set_property(TARGET Gander::gander PROPERTY INTERFACE_LINK_LIBRARIES Gander::component)
unset(_gander_layer)
unset(_gander_target)
unset(_gander_prefix)
