# korva_add_programs(PREFIX korva_bench_ SUFFIX _bench DEFAULT_LINKS ... [LIBS ...])
# Each <name><SUFFIX>.cpp of the current directory becomes the program
# <PREFIX><name>. What it links is declared in the file itself, on a line
#     // links: core protocol korva_sim
# where an area name (core, protocol, devices, service, net) links that area
# and the areas it depends on, and any other word is a CMake target. Without
# the line a program links DEFAULT_LINKS (for the service's programs: every
# area). LIBS are linked by every program. The created targets are returned in
# KORVA_PROGRAMS.
function(korva_add_programs)
  cmake_parse_arguments(P "" "PREFIX;SUFFIX" "DEFAULT_LINKS;LIBS" ${ARGN})
  get_property(known_areas GLOBAL PROPERTY KORVA_AREAS)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*${P_SUFFIX}.cpp")
  set(created "")
  foreach(src ${sources})
    get_filename_component(name "${src}" NAME_WE)
    string(REGEX REPLACE "${P_SUFFIX}$" "" name "${name}")
    set(target ${P_PREFIX}${name})
    add_executable(${target} "${src}")
    file(STRINGS "${src}" declared REGEX "^// links:")
    if(declared)
      string(REGEX REPLACE "^// links:[ ]*" "" declared "${declared}")
      string(REGEX REPLACE "[ ;]+" ";" links "${declared}")
    else()
      set(links ${P_DEFAULT_LINKS})
    endif()
    set(areas "")
    foreach(item ${links})
      if(item STREQUAL "all")
        list(APPEND areas ${known_areas})
      elseif(item IN_LIST known_areas)
        list(APPEND areas ${item})
      elseif(NOT item STREQUAL "")
        target_link_libraries(${target} PRIVATE ${item})
      endif()
    endforeach()
    if(areas)
      korva_link_areas(${target} ${areas})
    endif()
    target_link_libraries(${target} PRIVATE ${P_LIBS})
    list(APPEND created ${target})
  endforeach()
  set(KORVA_PROGRAMS ${created} PARENT_SCOPE)
endfunction()
