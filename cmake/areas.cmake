# The service's sources form one OBJECT library per area (service/src/<area>):
# settings register themselves from static initialisers, and objects of a
# static archive that nothing references would be dropped by the linker.
#
#   korva_add_area(NAME net DEPENDS core)   -> OBJECT library korva_net
#   korva_add_area(NAME net UNFUZZED server.cpp)  -> that source (of
#                          service/src/net) without the fuzzed-code options
#   korva_link_areas(target core protocol)  -> links those areas and the areas
#                                              they depend on, each once
#   korva_link_areas(target)                -> every area
#
# korva_service_objects stands for every area, for targets that link it by name.
#
# KORVA_SOURCE_BATCH > 1 compiles an area's sources in batches of that many
# (cmake/batches.cmake). Every tree does by default, as the trees scripts/test
# checks do, so what a user builds is what CI compiled; 1 compiles each source
# alone, which also shows whether each includes what it uses.
set(KORVA_SOURCE_BATCH 16 CACHE STRING "Service sources compiled as one translation unit")

add_library(korva_service_headers INTERFACE)
target_include_directories(korva_service_headers INTERFACE
  "${PROJECT_SOURCE_DIR}/service/src" "${PROJECT_SOURCE_DIR}/service/include")
target_link_libraries(korva_service_headers INTERFACE fmt::fmt Boost::headers Threads::Threads)

function(korva_add_area)
  cmake_parse_arguments(A "" "NAME" "DEPENDS;SOURCES;UNFUZZED" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/service/src/${A_NAME}/*.cpp")
  if(KORVA_UNFUZZED_CODE_OPTIONS)
    foreach(file ${A_UNFUZZED})
      set(unfuzzed "${PROJECT_SOURCE_DIR}/service/src/${A_NAME}/${file}")
      if(NOT unfuzzed IN_LIST sources)
        message(FATAL_ERROR "korva_add_area(${A_NAME}): no source ${file}")
      endif()
      set_source_files_properties("${unfuzzed}" PROPERTIES COMPILE_OPTIONS "${KORVA_UNFUZZED_CODE_OPTIONS}")
    endforeach()
  endif()
  korva_batch_sources(sources korva_${A_NAME} SIZE ${KORVA_SOURCE_BATCH} SOURCES ${sources})
  add_library(korva_${A_NAME} OBJECT ${sources} ${A_SOURCES})
  target_link_libraries(korva_${A_NAME} PUBLIC korva_service_headers)
  target_compile_options(korva_${A_NAME} PRIVATE ${KORVA_FUZZED_CODE_OPTIONS})
  set_target_properties(korva_${A_NAME} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    KORVA_AREA_DEPENDS "${A_DEPENDS}")
  set_property(GLOBAL APPEND PROPERTY KORVA_AREAS ${A_NAME})
endfunction()

# The areas named and every area they depend on, in dependency order.
function(korva_area_closure out)
  set(result "")
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending area)
    if(NOT TARGET korva_${area})
      message(FATAL_ERROR "no service area '${area}'")
    endif()
    if(NOT area IN_LIST result)
      list(APPEND result ${area})
      get_target_property(deps korva_${area} KORVA_AREA_DEPENDS)
      if(deps)
        list(APPEND pending ${deps})
      endif()
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(korva_link_areas target)
  set(areas ${ARGN})
  if(NOT areas)
    get_property(areas GLOBAL PROPERTY KORVA_AREAS)
  endif()
  korva_area_closure(closure ${areas})
  foreach(area ${closure})
    target_link_libraries(${target} PRIVATE korva_${area})
  endforeach()
endfunction()

# Every area as one name. An OBJECT library's objects reach only the targets
# that link it directly, so the aggregate names the objects themselves.
function(korva_add_area_aggregate)
  get_property(areas GLOBAL PROPERTY KORVA_AREAS)
  # A new folder of sources left out of every area would link nowhere.
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/service/src/*")
  foreach(dir ${dirs})
    get_filename_component(name "${dir}" NAME)
    if(IS_DIRECTORY "${dir}" AND NOT name IN_LIST areas)
      file(GLOB_RECURSE stray "${dir}/*.cpp")
      if(stray)
        message(FATAL_ERROR "service/src/${name} is no area: add it in service/CMakeLists.txt")
      endif()
    endif()
  endforeach()
  add_library(korva_service_objects INTERFACE)
  foreach(area ${areas})
    target_link_libraries(korva_service_objects INTERFACE
      korva_${area} $<TARGET_OBJECTS:korva_${area}>)
  endforeach()
endfunction()
