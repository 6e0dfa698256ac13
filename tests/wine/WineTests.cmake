# The Wine harness for native tests that run the Windows build under Wine: the shipped 32-bit
# build where the kernel runs 32-bit programs, else the 64-bit test build under wine64.
# Include it from a test folder's CMakeLists.txt and add tests with
#   norq_add_wine_test(name SOURCES a.cpp [LIBS extra])
# Such tests share one Wine session per ctest run (the norq_wine fixture starts and ends it)
# and never run at the same time as each other (one display, one COM5).
include_guard(GLOBAL)

set(NORQ_WIN32_BUILD_DIR "${CMAKE_SOURCE_DIR}/build-win32" CACHE PATH
    "The 32-bit Windows build tree whose programs the Wine tests run where 32-bit programs run")
set(NORQ_WIN64_BUILD_DIR "${CMAKE_SOURCE_DIR}/build-win64" CACHE PATH
    "The 64-bit Windows build tree whose programs the Wine tests run under wine64")
find_program(NORQ_MINGW_CXX i686-w64-mingw32-g++-win32)

# The pty shim is preloaded into Wine's processes: a 32-bit build for the Windows programs'
# loader and a 64-bit one so that 64-bit helpers (the wine start script, timeout) load it
# quietly. Built without the project's flags: a sanitizer runtime must not be preloaded.
set(NORQ_WINE_SHIM_DIR "${CMAKE_BINARY_DIR}/tests/wine/ptyshim")
set(_shim_src "${CMAKE_CURRENT_LIST_DIR}/ptyshim.c")
set(_shim32 "${NORQ_WINE_SHIM_DIR}/lib/i386-linux-gnu/libnorqptyshim.so")
set(_shim64 "${NORQ_WINE_SHIM_DIR}/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libnorqptyshim.so")
set(_shim_flags -shared -fPIC -O2 -Wall -Wextra -Werror)
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 -shared -fPIC -o /dev/null -x c -
                INPUT_FILE /dev/null RESULT_VARIABLE _m32_result OUTPUT_QUIET ERROR_QUIET)
set(_shim_outputs ${_shim64})
add_custom_command(OUTPUT ${_shim64}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NORQ_WINE_SHIM_DIR}/lib/${CMAKE_LIBRARY_ARCHITECTURE}
  COMMAND ${CMAKE_C_COMPILER} ${_shim_flags} -o ${_shim64} ${_shim_src} -ldl
  DEPENDS ${_shim_src} COMMENT "Building the 64-bit pty shim" VERBATIM)
if(_m32_result EQUAL 0)
  list(APPEND _shim_outputs ${_shim32})
  add_custom_command(OUTPUT ${_shim32}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${NORQ_WINE_SHIM_DIR}/lib/i386-linux-gnu
    COMMAND ${CMAKE_C_COMPILER} -m32 ${_shim_flags} -o ${_shim32} ${_shim_src} -ldl
    DEPENDS ${_shim_src} COMMENT "Building the 32-bit pty shim" VERBATIM)
else()
  message(STATUS "Wine tests: no 32-bit C compiler (gcc-multilib); they will fail if Wine is installed")
endif()
add_custom_target(norq_wine_ptyshim ALL DEPENDS ${_shim_outputs})

# The harness runs tests/wine/probe32 (built by tests/wine/CMakeLists.txt, without a C library or
# multilib: only the assembler and linker's 32-bit modes) to learn whether the kernel runs 32-bit
# programs at all.
set(NORQ_WINE_PROBE "${CMAKE_BINARY_DIR}/tests/wine/probe32")

add_library(norq_wine_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/wine_harness.cpp ${CMAKE_CURRENT_LIST_DIR}/wine_arch.cpp)
target_include_directories(norq_wine_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
find_package(ZLIB REQUIRED)
target_link_libraries(norq_wine_harness PUBLIC GTest::gtest ZLIB::ZLIB)
target_compile_definitions(norq_wine_harness PRIVATE
  NORQ_BUILD_DIR="${CMAKE_BINARY_DIR}" NORQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  NORQ_WIN32_BUILD_DIR="${NORQ_WIN32_BUILD_DIR}" NORQ_WIN64_BUILD_DIR="${NORQ_WIN64_BUILD_DIR}"
  NORQ_WINE_SHIM_DIR="${NORQ_WINE_SHIM_DIR}" NORQ_WINE_HOST_MULTIARCH="${CMAKE_LIBRARY_ARCHITECTURE}"
  NORQ_WINE_PROBE="${NORQ_WINE_PROBE}")
add_dependencies(norq_wine_harness norq_wine_ptyshim norq_wine_probe)

# One Wine session for the whole ctest run: started before the first Wine test, ended after
# the last. Exit code 77 (skipped) when Wine is not installed.
add_executable(wine_session ${CMAKE_CURRENT_LIST_DIR}/wine_session.cpp)
target_link_libraries(wine_session PRIVATE norq_wine_harness)
add_test(NAME wine_session_start COMMAND wine_session start)
add_test(NAME wine_session_stop COMMAND wine_session stop)
set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP norq_wine SKIP_RETURN_CODE 77
                     RESOURCE_LOCK norq_wine LABELS wine TIMEOUT 900)
set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP norq_wine
                     RESOURCE_LOCK norq_wine LABELS wine TIMEOUT 120)

function(norq_add_wine_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE norq_wine_harness GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    NORQ_BUILD_DIR="${CMAKE_BINARY_DIR}" NORQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES
    FIXTURES_REQUIRED norq_wine RESOURCE_LOCK norq_wine LABELS wine TIMEOUT 300)
endfunction()
