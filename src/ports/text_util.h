// Small text helpers shared by the ways of discovery (not part of the public interface).
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/types.h"

namespace ports::detail {

// An error text with a system error code in place of its one "%lx": lowercase hexadecimal,
// no leading zeros.
inline std::string ErrorText(const char* format, DWORD code) {
  char text[160];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long>(code));
  return text;
}

// A value read into a fixed buffer, as text up to its first zero byte. A value that fills the
// whole buffer need not carry a terminator, so the search never runs past size bytes.
inline std::string TextOf(const void* data, std::size_t size) {
  const char* text = static_cast<const char*>(data);
  return std::string(text, strnlen(text, size));
}

}  // namespace ports::detail
