#include "app/line/diagnosis.h"

bool OpenTrace(const std::string& path, TraceOutput& trace, std::string* error) {
  if (path.empty()) return true;
  // The image, a port or a FIFO named as the trace was refused before this (HarmfulOutputs).
  if (!trace.Open(path)) {
    *error = "cannot write the trace to " + path;
    return false;
  }
  return true;
}

std::string PrepareBootMatcher(const std::string& text, const std::string& regex, BootMatcher& matcher) {
  if (!text.empty()) matcher.SetText(text);
  std::string error;
  if (!regex.empty() && !matcher.SetRegex(regex, &error)) return "--expect-boot-regex " + regex + ": " + error;
  return {};
}
