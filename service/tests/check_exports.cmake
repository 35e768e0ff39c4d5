# Fails when the shared library exports a defined dynamic symbol other than
# the C interface's korva_* entry points.
execute_process(COMMAND nm -D --defined-only "${LIB}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(stray "")
foreach(line IN LISTS lines)
  if(line MATCHES " ([^ ]+)$")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^korva_")
      list(APPEND stray "${name}")
    endif()
  endif()
endforeach()
if(stray)
  list(LENGTH stray count)
  list(SUBLIST stray 0 10 first)
  message(FATAL_ERROR "${count} symbols besides korva_* are exported, e.g. ${first}")
endif()

# Exactly the seven functions of the C interface.
set(expected korva_register_log_callback korva_service_create korva_service_destroy
  korva_service_get_version korva_service_set_serial_networking korva_service_start
  korva_service_stop)
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES " (korva_[^ ]+)$")
    list(APPEND found "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT found)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports ${found}, expected ${expected}")
endif()
