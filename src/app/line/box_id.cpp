#include "app/line/box_id.h"

#ifndef _WIN32
#include <regex.h>
#endif

#ifndef _WIN32
struct BoxIdMatcher::Impl {
  regex_t re{};
  bool compiled = false;
  ~Impl() {
    if (compiled) regfree(&re);
  }
};

BoxIdMatcher::BoxIdMatcher() : m_impl(std::make_unique<Impl>()) {}
BoxIdMatcher::~BoxIdMatcher() = default;

bool BoxIdMatcher::Set(const std::string& expression, std::string* error) {
  if (m_impl->compiled) regfree(&m_impl->re);
  m_impl->compiled = false;
  const int code = regcomp(&m_impl->re, expression.c_str(), REG_EXTENDED);
  if (code != 0) {
    char text[256];
    regerror(code, &m_impl->re, text, sizeof text);
    *error = "--box-id-regex is no extended regular expression: " + std::string(text);
    return false;
  }
  m_impl->compiled = true;
  if (m_impl->re.re_nsub < 1) {
    *error = "--box-id-regex needs a group, in parentheses, around the id: \"Serial: ([A-Z0-9]+)\"";
    return false;
  }
  return true;
}

bool BoxIdMatcher::IsSet() const { return m_impl->compiled && m_impl->re.re_nsub >= 1; }

std::string BoxIdMatcher::Find(const std::vector<std::string>& lines) const {
  if (!IsSet()) return {};
  for (const std::string& line : lines) {
    regmatch_t match[2];
    if (regexec(&m_impl->re, line.c_str(), 2, match, 0) != 0) continue;
    if (match[1].rm_so < 0 || match[1].rm_eo <= match[1].rm_so) return {};
    return line.substr(static_cast<size_t>(match[1].rm_so), static_cast<size_t>(match[1].rm_eo - match[1].rm_so));
  }
  return {};
}
#else
// norqcli.exe's own expression machine tells whether a line matches, not where a group is.
struct BoxIdMatcher::Impl {};
BoxIdMatcher::BoxIdMatcher() : m_impl(std::make_unique<Impl>()) {}
BoxIdMatcher::~BoxIdMatcher() = default;
bool BoxIdMatcher::Set(const std::string&, std::string* error) {
  *error = "--box-id-regex is not in norqcli.exe yet; it is in norq on Linux";
  return false;
}
bool BoxIdMatcher::IsSet() const { return false; }
std::string BoxIdMatcher::Find(const std::vector<std::string>&) const { return {}; }
#endif
