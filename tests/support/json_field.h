// A field of the box simulator's one-line JSON summary, as its text ("true", "123", "{...}");
// "<missing NAME>" when absent. Enough for a flat summary with one level of nesting.
#pragma once
#include <string>

inline std::string JsonField(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  size_t at = json.find(k);
  if (at == std::string::npos) return "<missing " + key + ">";
  at += k.size();
  size_t end = at;
  int depth = 0;
  bool in_string = false;
  for (; end < json.size(); ++end) {
    const char c = json[end];
    if (in_string) {
      if (c == '\\') ++end;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']' || c == ',') {
      if (depth == 0) break;
      if (c != ',') --depth;
    }
  }
  return json.substr(at, end - at);
}
