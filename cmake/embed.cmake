# molarix_embed(OUTPUT <cpp> FUNCTION <name> [BROTLI] FILES <name=path>...)
# Generates a C++ source holding the files; with BROTLI each file is compressed first.
find_program(BROTLI_TOOL brotli REQUIRED)

function(molarix_embed)
  cmake_parse_arguments(E "BROTLI" "OUTPUT;FUNCTION" "FILES" ${ARGN})
  set(entries)
  set(depends)
  foreach(entry IN LISTS E_FILES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 path)
    list(APPEND depends "${path}")
    if(E_BROTLI)
      set(compressed "${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.br")
      add_custom_command(OUTPUT "${compressed}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/embedded"
        COMMAND ${BROTLI_TOOL} -f -q 11 -o "${compressed}" "${path}"
        DEPENDS "${path}" VERBATIM)
      list(APPEND entries "${name}=${compressed}")
      list(APPEND depends "${compressed}")
    else()
      list(APPEND entries "${name}=${path}")
    endif()
  endforeach()
  add_custom_command(OUTPUT "${E_OUTPUT}"
    COMMAND ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/cmake/embed.py" "${E_OUTPUT}" ${E_FUNCTION} ${entries}
    DEPENDS ${depends} "${PROJECT_SOURCE_DIR}/cmake/embed.py" VERBATIM)
endfunction()
