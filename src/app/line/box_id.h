// --box-id-regex: a box's own id (its serial number, as its firmware prints it at boot) taken
// from the lines the boot check read, so that a record names the box and not only the port.
#pragma once
#include <memory>
#include <string>
#include <vector>

class BoxIdMatcher {
 public:
  BoxIdMatcher();
  ~BoxIdMatcher();
  BoxIdMatcher(const BoxIdMatcher&) = delete;
  BoxIdMatcher& operator=(const BoxIdMatcher&) = delete;
  // An extended regular expression with at least one group; false with *error otherwise.
  bool Set(const std::string& expression, std::string* error);
  bool IsSet() const;
  // The first group of the first line that matches; empty when none does (or the group matched
  // nothing).
  std::string Find(const std::vector<std::string>& lines) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
