# find_package(Gander [0.1]): Gander as `make install` installs it. Link
# Gander::gander (the library interface, <gander/...>) or Gander::component
# (TGander, <gander/component/Gander.h>); the same names exist in the tree,
# for a project that adds it with add_subdirectory. GanderConfigVersion.cmake
# beside this file answers the version asked for; GanderTargets.cmake,
# exported from the tree's targets, defines them with their link lines.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/GanderTargets.cmake")

# The names of earlier installs (Gander::gander_component, ...).
foreach(_gander_layer base platform driver capture component)
  if(NOT TARGET Gander::gander_${_gander_layer})
    add_library(Gander::gander_${_gander_layer} INTERFACE IMPORTED)
    set_property(TARGET Gander::gander_${_gander_layer} PROPERTY
      INTERFACE_LINK_LIBRARIES Gander::${_gander_layer})
  endif()
endforeach()
unset(_gander_layer)
