# icpbench_import_library(<Name> <header> <library>): finds a library that
# ships no CMake config and defines the imported target <Name>::<Name>.
function(icpbench_import_library name header library)
  find_path(${name}_INCLUDE_DIR NAMES ${header})
  find_library(${name}_LIBRARY NAMES ${library})
  if(NOT ${name}_INCLUDE_DIR OR NOT ${name}_LIBRARY)
    message(FATAL_ERROR "${name} not found (header ${header}, library ${library}); "
                        "run scripts/setup.sh to install the Debian packages")
  endif()
  add_library(${name}::${name} UNKNOWN IMPORTED)
  set_target_properties(${name}::${name} PROPERTIES
    IMPORTED_LOCATION "${${name}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIR}")
  mark_as_advanced(${name}_INCLUDE_DIR ${name}_LIBRARY)
endfunction()
