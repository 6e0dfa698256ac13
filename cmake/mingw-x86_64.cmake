# Cross-compiling the 64-bit Windows test build (run under wine64 where the kernel runs no 32-bit
# programs) with mingw-w64 (win32 thread model), statically linked.
set(NORQ_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
