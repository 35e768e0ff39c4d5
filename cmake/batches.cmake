# Sources compiled in batches: one translation unit includes several source
# files, so the headers they share are parsed and their inline code generated
# once per batch, not once per file. A batch includes its files by paths
# relative to itself, so the same batch in another checkout hits the compiler
# cache. A source file holding the line
#     // build: own translation unit
# compiles alone.
set(KORVA_OWN_UNIT_MARK "(^|\n)// build: own translation unit\n")
# Names every file may define for itself at namespace scope (the static
# registration of its settings): in a batch each file's gets a name of its own.
set(KORVA_BATCH_FILE_LOCAL_NAMES s_registered)

# korva_batch_sources(out name SIZE n [PER_FOLDER] [MATCHING regex]
#                     [RENAME symbol BATCHED var] SOURCES ...)
# The sources to compile instead of SOURCES: batches of up to SIZE files (of
# one folder with PER_FOLDER, else consecutive in path order), written to
# <current binary dir>/<name>_batches. Files whose name does not match
# MATCHING, and all of them when SIZE is 1 or less, stay as they are. With
# RENAME, the symbol each file defines (a program's entry point) becomes
# <symbol>_<file name without extension> in a batch, and BATCHED names the
# files that went into one.
function(korva_batch_sources out name)
  cmake_parse_arguments(B "PER_FOLDER" "SIZE;MATCHING;RENAME;BATCHED" "SOURCES" ${ARGN})
  set(batched "")
  set(result "")
  set(groups "")
  foreach(src ${B_SOURCES})
    get_filename_component(src "${src}" ABSOLUTE)
    get_filename_component(file "${src}" NAME)
    set(alone FALSE)
    if(B_SIZE LESS_EQUAL 1 OR (B_MATCHING AND NOT file MATCHES "${B_MATCHING}"))
      set(alone TRUE)
    else()
      file(READ "${src}" text)
      # Options and definitions set on one file would not reach it in a batch.
      get_source_file_property(file_defs "${src}" COMPILE_DEFINITIONS)
      get_source_file_property(file_opts "${src}" COMPILE_OPTIONS)
      if(text MATCHES "${KORVA_OWN_UNIT_MARK}" OR file_defs OR file_opts)
        set(alone TRUE)
      endif()
    endif()
    if(alone)
      list(APPEND result "${src}")
    else()
      set(key all)
      if(B_PER_FOLDER)
        get_filename_component(dir "${src}" DIRECTORY)
        string(MAKE_C_IDENTIFIER "${dir}" key)
      endif()
      if(NOT key IN_LIST groups)
        list(APPEND groups ${key})
        set(files_${key} "")
      endif()
      list(APPEND files_${key} "${src}")
    endif()
  endforeach()
  set(batch_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}_batches")
  set(batches "")
  set(n 0)
  foreach(key ${groups})
    list(SORT files_${key})
    set(count 0)
    set(content "")
    foreach(src ${files_${key}})
      file(RELATIVE_PATH rel "${batch_dir}" "${src}")
      foreach(local ${KORVA_BATCH_FILE_LOCAL_NAMES})
        string(APPEND content "#define ${local} ${local}_${count}\n")
      endforeach()
      if(B_RENAME)
        get_filename_component(stem "${src}" NAME_WE)
        string(APPEND content "#define ${B_RENAME} ${B_RENAME}_${stem}\n")
      endif()
      string(APPEND content "#include \"${rel}\"\n")
      foreach(local ${KORVA_BATCH_FILE_LOCAL_NAMES} ${B_RENAME})
        string(APPEND content "#undef ${local}\n")
      endforeach()
      list(APPEND batched "${src}")
      math(EXPR count "${count} + 1")
      if(count EQUAL B_SIZE)
        file(CONFIGURE OUTPUT "${batch_dir}/batch_${n}.cpp" CONTENT "${content}")
        list(APPEND batches "${batch_dir}/batch_${n}.cpp")
        math(EXPR n "${n} + 1")
        set(count 0)
        set(content "")
      endif()
    endforeach()
    if(count GREATER 0)
      file(CONFIGURE OUTPUT "${batch_dir}/batch_${n}.cpp" CONTENT "${content}")
      list(APPEND batches "${batch_dir}/batch_${n}.cpp")
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  # gcc takes an included file for a header shared by several translation
  # units; a source file is included by one batch only.
  if(batches AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${batches} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set(${out} ${result} ${batches} PARENT_SCOPE)
  if(B_BATCHED)
    set(${B_BATCHED} ${batched} PARENT_SCOPE)
  endif()
endfunction()
