/*
 * Wraps a compiled extended regular expression: Set compiles it and insists on a capture group,
 * and Find scans lines in order for the first capture.
 */
#include "app/line/box_id.h"

#include "station/ere_match.h"

struct BoxIdMatcher::Impl {
  EreMatch re;
  bool set = false;
};

BoxIdMatcher::BoxIdMatcher() : m_impl(std::make_unique<Impl>()) {}
BoxIdMatcher::~BoxIdMatcher() = default;

bool BoxIdMatcher::Set(const std::string& expression, std::string* error) {
  // Cleared first, so a failed Set leaves the matcher unset even when an earlier expression had
  // been accepted.
  m_impl->set = false;
  std::string why;
  if (!m_impl->re.Compile(expression, &why)) {
    *error = "--box-id-regex " + expression + ": " + why;
    return false;
  }
  if (m_impl->re.Groups() < 1) {
    *error = "--box-id-regex needs a group, in parentheses, around the id: \"Serial: ([A-Z0-9]+)\"";
    return false;
  }
  m_impl->set = true;
  return true;
}

bool BoxIdMatcher::IsSet() const { return m_impl->set; }

std::string BoxIdMatcher::Find(const std::vector<std::string>& lines) const {
  // Unset, or after a failed Set, every search yields an empty id.
  if (!IsSet()) return {};
  for (const std::string& line : lines) {
    // Whether it matches costs a fifth of where: asked first, on every line.
    if (!m_impl->re.Search(line)) continue;
    std::string id;
    if (m_impl->re.Find(line, &id)) return id;
  }
  return {};
}
