/*
 * Matches Windows port names and device paths against glob patterns, ignoring letter case.
 * MatchPortPatterns keeps each found port that matches any pattern, once, in the order found.
 */
#include <cctype>

#include "app/line/port_patterns.h"

namespace {

// * any run, ? any one character, [abc] [a-z] [!a] one of a set; letters compared ignoring case,
// as Windows names them.
bool Matches(const char* pattern, const char* text) {
  for (; *pattern; ++pattern, ++text) {
    // The star tries every rest of the text, the empty one first. For example, COM* against com12
    // succeeds once the rest of the pattern matches.
    if (*pattern == '*') {
      for (const char* rest = text;; ++rest) {
        if (Matches(pattern + 1, rest)) return true;
        if (!*rest) return false;
      }
    }
    // The text has ended while the pattern has not.
    if (!*text) return false;
    const int c = std::tolower(static_cast<unsigned char>(*text));
    if (*pattern == '?') continue;
    if (*pattern == '[') {
      const char* p = pattern + 1;
      const bool negate = *p == '!';
      if (negate) ++p;
      bool in = false;
      for (; *p && *p != ']'; ++p) {
        const int low = std::tolower(static_cast<unsigned char>(*p));
        // A dash between two set members is a range, so [1-3] takes 2. A trailing dash is a
        // literal.
        if (p[1] == '-' && p[2] && p[2] != ']') {
          in = in || (c >= low && c <= std::tolower(static_cast<unsigned char>(p[2])));
          p += 2;
        } else {
          in = in || c == low;
        }
      }
      // An unclosed set fails, as does a character whose membership is not what the set asks.
      if (!*p || in == negate) return false;
      // pattern lands on the closing bracket, and the loop's increment steps past it.
      pattern = p;
      continue;
    }
    if (std::tolower(static_cast<unsigned char>(*pattern)) != c) return false;
  }
  return !*text;
}

}  // namespace

PortList MatchPortPatterns(const std::vector<std::string>& patterns, const PortList& found) {
  PortList ports;
  for (const SSerInfo& port : found)
    for (const std::string& pattern : patterns)
      if (Matches(pattern.c_str(), port.strPortName.c_str()) || Matches(pattern.c_str(), port.strDevicePath.c_str())) {
        ports.push_back(port);
        // break stops a port matched by several patterns from being added twice.
        break;
      }
  return ports;
}
