# Writes a C++ source whose function returns the bytes of a file exactly (CR LF, tabs and all).
# Use: norq_embed_bytes(<input file> <output .cpp> <function name> <header to include>)
function(norq_embed_bytes input output function header)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  set(bytes "")
  foreach(start RANGE 0 ${digits} 32)  # sixteen bytes a line
    string(SUBSTRING "${hex}" ${start} 32 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chunk "${chunk}")
    if(chunk)
      string(APPEND bytes "    ${chunk}\n")
    endif()
  endforeach()
  get_filename_component(name "${input}" NAME)
  file(CONFIGURE OUTPUT "${output}" CONTENT
"// Made by the build from ${name}; change that file, not this one.
#include \"${header}\"

namespace {
const char kBytes[] = {
${bytes}    '\\0'};  // a terminator beyond the size, so an empty file still makes an array
}  // namespace

std::string_view ${function}() { return std::string_view(kBytes, ${size}); }
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
endfunction()
