// A file-backed registry of its own for one test: a fresh temporary folder that the store's
// locations point into while the sandbox lives, removed afterwards.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

class RegistrySandbox {
 public:
  RegistrySandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norq-registry-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary folder";
    m_dir = pattern;
    Set("NORQ_REGISTRY_DIR", Persistent().string());
    Set("NORQ_REGISTRY_VOLATILE_DIR", Volatile().string());
  }
  ~RegistrySandbox() {
    for (const auto& [name, value] : m_saved) {
      if (value.second) {
        setenv(name.c_str(), value.first.c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(m_dir, ignored);
  }
  RegistrySandbox(const RegistrySandbox&) = delete;
  RegistrySandbox& operator=(const RegistrySandbox&) = delete;

  const std::filesystem::path& Dir() const { return m_dir; }
  std::filesystem::path Persistent() const { return m_dir / "persistent"; }
  std::filesystem::path Volatile() const { return m_dir / "volatile"; }

  // What the session manager does to the runtime folder when the user logs off.
  void LogOff() const { std::filesystem::remove_all(Volatile()); }

  // Sets (or, with unset, removes) an environment variable until the sandbox ends.
  void Set(const std::string& name, const std::string& value, bool unset = false) {
    if (m_saved.count(name) == 0) {
      const char* old = getenv(name.c_str());
      m_saved[name] = {old != nullptr ? old : "", old != nullptr};
    }
    if (unset) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  void Unset(const std::string& name) { Set(name, "", true); }

 private:
  std::filesystem::path m_dir;
  std::map<std::string, std::pair<std::string, bool>> m_saved;
};
