// The order ports are listed in where norq sorts them: by name, runs of digits by their value,
// so that COM2 comes before COM10 and ttyS2 before ttyS10.
#pragma once
#include <cstddef>
#include <string>

inline bool IsPortDigit(char c) { return c >= '0' && c <= '9'; }

// Names that only differ in leading zeros fall back to plain byte order, which keeps the order
// strict.
inline bool NaturalPortNameLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsPortDigit(a[i]) && IsPortDigit(b[j])) {
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      const std::size_t aStart = i;
      const std::size_t bStart = j;
      while (i < a.size() && IsPortDigit(a[i])) ++i;
      while (j < b.size() && IsPortDigit(b[j])) ++j;
      if (i - aStart != j - bStart) return i - aStart < j - bStart;
      const int order = a.compare(aStart, i - aStart, b, bStart, j - bStart);
      if (order != 0) return order < 0;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if ((i < a.size()) != (j < b.size())) return j < b.size();
  return a < b;
}
