# find_package(Gander): the capture component and its layers as installed by
# `make install`. Link Gander::component; the programs find libPacket.so at
# run time in the installed lib directory. The same names exist in the tree
# itself, for a project that adds it with add_subdirectory.
get_filename_component(_gander_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
include(CMakeFindDependencyMacro)
find_dependency(Threads)

foreach(_gander_layer base platform driver capture component)
  if(NOT TARGET Gander::${_gander_layer})
    add_library(Gander::${_gander_layer} STATIC IMPORTED)
    set_target_properties(Gander::${_gander_layer} PROPERTIES
      IMPORTED_LOCATION "${_gander_prefix}/lib/gander/libgander_${_gander_layer}.a"
      INTERFACE_INCLUDE_DIRECTORIES "${_gander_prefix}/include/gander")
  endif()
  # The names of earlier installs (Gander::gander_component, ...).
  if(NOT TARGET Gander::gander_${_gander_layer})
    add_library(Gander::gander_${_gander_layer} INTERFACE IMPORTED)
    set_property(TARGET Gander::gander_${_gander_layer} PROPERTY
      INTERFACE_LINK_LIBRARIES Gander::${_gander_layer})
  endif()
endforeach()
if(NOT TARGET Gander::Packet)
  add_library(Gander::Packet SHARED IMPORTED)
  set_target_properties(Gander::Packet PROPERTIES
    IMPORTED_LOCATION "${_gander_prefix}/lib/libPacket.so"
    INTERFACE_INCLUDE_DIRECTORIES "${_gander_prefix}/include/gander")
endif()
# What each layer links, as in the tree's CMakeLists.txt files.
set_property(TARGET Gander::driver PROPERTY INTERFACE_LINK_LIBRARIES Gander::base)
# libpcap: the capture layer's filter compiler.
set_property(TARGET Gander::capture PROPERTY INTERFACE_LINK_LIBRARIES Gander::base ${CMAKE_DL_LIBS} pcap)
set_property(TARGET Gander::platform PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
set_property(TARGET Gander::component PROPERTY
  INTERFACE_LINK_LIBRARIES Gander::capture Gander::platform)
unset(_gander_layer)
unset(_gander_prefix)
