# The sanitizer and fuzzing builds. Both leave out the Qt shell and everything built on it (the
# program, its end-to-end tests, the benchmarks): the web engine is not ours to instrument, and
# what they check (the libraries and their tests, the parsers) needs no display.
if(MOLARIX_SANITIZE AND MOLARIX_FUZZ)
  message(FATAL_ERROR "MOLARIX_SANITIZE and MOLARIX_FUZZ are separate builds: choose one")
endif()

if(MOLARIX_SANITIZE OR MOLARIX_FUZZ)
  set(MOLARIX_WITH_QT OFF)
else()
  set(MOLARIX_WITH_QT ON)
endif()

# Every fault stops the test that meets it: no sanitizer report is a mere warning.
set(MOLARIX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

if(MOLARIX_SANITIZE)
  add_compile_options(${MOLARIX_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis sees through the instrumentation badly and warns of uninitialised values
  # in the standard library (std::regex, std::function); the plain build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND MOLARIX_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

if(MOLARIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz targets need clang with libFuzzer (make fuzz uses clang-19)")
  endif()
  # Our code is instrumented for coverage; only the targets link libFuzzer's main.
  add_compile_options(${MOLARIX_SANITIZER_FLAGS} -fsanitize=fuzzer-no-link)
  # clang against GCC 12's library: it flags the library's own use of get_temporary_buffer, and
  # libcurl's prototypes, which put an enum before the "..." (passed as an int on every ABI).
  list(APPEND MOLARIX_WARNINGS -Wno-deprecated-declarations -Wno-varargs)
  add_link_options(-fsanitize=address,undefined)
endif()
