# Delay-load import libraries for system DLLs: a program linked with one
# loads the DLL at its first call, through LoadLibrary, which keeps to the
# folders that SetDefaultDllDirectories allowed (model_setup: the system
# folder only), instead of at start, when the program's own folder is
# searched first.
#
# delay_import_library(NAME DLL) makes the target NAME_delayed from the
# toolchain's import library libNAME.a: every function that it exports, so
# that a call added to the sources later needs no list kept by hand.
function(delay_import_library name dll)
  find_library(_import_${name} NAMES ${name} REQUIRED)
  find_program(_dlltool NAMES ${CMAKE_C_COMPILER_TARGET}-dlltool x86_64-w64-mingw32-dlltool dlltool REQUIRED)
  execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${_import_${name}}
                  OUTPUT_VARIABLE _symbols RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "cannot list the functions of ${_import_${name}}")
  endif()
  string(REGEX MATCHALL "__imp_[A-Za-z0-9_]+" _imports "${_symbols}")
  list(REMOVE_DUPLICATES _imports)
  set(_def "LIBRARY ${dll}\nEXPORTS\n")
  foreach(_import IN LISTS _imports)
    string(REGEX REPLACE "^__imp_" "" _function "${_import}")
    string(APPEND _def "${_function}\n")
  endforeach()
  set(_dir ${CMAKE_BINARY_DIR}/delay_import)
  file(WRITE ${_dir}/${name}.def "${_def}")
  add_custom_command(OUTPUT ${_dir}/lib${name}_delayed.a
                     COMMAND ${_dlltool} --input-def ${_dir}/${name}.def --output-delaylib ${_dir}/lib${name}_delayed.a
                     DEPENDS ${_dir}/${name}.def VERBATIM)
  add_custom_target(${name}_delayed_library DEPENDS ${_dir}/lib${name}_delayed.a)
  add_library(${name}_delayed STATIC IMPORTED GLOBAL)
  set_target_properties(${name}_delayed PROPERTIES IMPORTED_LOCATION ${_dir}/lib${name}_delayed.a)
  add_dependencies(${name}_delayed ${name}_delayed_library)
endfunction()
