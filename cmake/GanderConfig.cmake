# find_package(Gander): the capture component and its layers as installed by
# `make install`. Link Gander::gander_component; the programs find
# libPacket.so at run time in the installed lib directory.
get_filename_component(_gander_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
include(CMakeFindDependencyMacro)
find_dependency(Threads)

foreach(_gander_lib gander_base gander_driver gander_capture gander_platform gander_component)
  if(NOT TARGET Gander::${_gander_lib})
    add_library(Gander::${_gander_lib} STATIC IMPORTED)
    set_target_properties(Gander::${_gander_lib} PROPERTIES
      IMPORTED_LOCATION "${_gander_prefix}/lib/gander/lib${_gander_lib}.a"
      INTERFACE_INCLUDE_DIRECTORIES "${_gander_prefix}/include/gander")
  endif()
endforeach()
if(NOT TARGET Gander::Packet)
  add_library(Gander::Packet SHARED IMPORTED)
  set_target_properties(Gander::Packet PROPERTIES
    IMPORTED_LOCATION "${_gander_prefix}/lib/libPacket.so"
    INTERFACE_INCLUDE_DIRECTORIES "${_gander_prefix}/include/gander")
endif()
set_property(TARGET Gander::gander_driver PROPERTY INTERFACE_LINK_LIBRARIES Gander::gander_base)
set_property(TARGET Gander::gander_capture PROPERTY
  INTERFACE_LINK_LIBRARIES Gander::gander_base ${CMAKE_DL_LIBS})
set_property(TARGET Gander::gander_platform PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
set_property(TARGET Gander::gander_component PROPERTY
  INTERFACE_LINK_LIBRARIES Gander::gander_capture Gander::gander_platform)
unset(_gander_lib)
unset(_gander_prefix)
