# Cross-compiling the 32-bit Windows program we ship with mingw-w64 (win32 thread model), statically linked.
set(NORQ_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
