// A registry tree in memory for the hardware-tree walk: case-insensitive key and value names
// like the real one, keys that refuse to open, and a count of the handles left open.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"

class FakeRegistry final : public platform::Registry {
 public:
  FakeRegistry() = default;

  // Creates the key and every key on the way; paths lie below HKEY_LOCAL_MACHINE, split by '\'.
  // Subkeys are enumerated in the order they were created.
  FakeRegistry& Key(const std::string& path);
  // Stores the value's bytes exactly as given (String adds the terminator a REG_SZ carries).
  FakeRegistry& Value(const std::string& path, const std::string& name, const std::string& bytes);
  FakeRegistry& String(const std::string& path, const std::string& name, const std::string& text) {
    return Value(path, name, text + '\0');
  }
  // OpenKey of this key fails with ERROR_ACCESS_DENIED.
  FakeRegistry& DenyOpen(const std::string& path);

  int OpenHandles() const { return static_cast<int>(m_handles.size()); }
  int BadCloses() const { return m_badCloses; }
  int Writes() const { return m_writes; }
  // Full paths of every key opened, in order.
  const std::vector<std::string>& Opened() const { return m_opened; }
  bool WasOpened(const std::string& path) const;

  LONG OpenKey(HKEY parent, const char* path, DWORD access, HKEY* out) override;
  LONG CreateKey(HKEY parent, const char* path, DWORD options, DWORD access, HKEY* out) override;
  LONG QueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) override;
  LONG SetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) override;
  LONG EnumKey(HKEY key, DWORD index, char* name, DWORD* size) override;
  LONG DeleteKey(HKEY parent, const char* path) override;
  LONG CloseKey(HKEY key) override;

 private:
  struct Node {
    std::string name;
    Node* parent = nullptr;
    bool bDenyOpen = false;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<std::pair<std::string, std::string>> values;
  };
  Node* Find(Node* from, const std::string& path, bool bCreate);
  Node* FromHandle(HKEY key);
  static std::string PathOf(const Node* node);

  Node m_root;  // HKEY_LOCAL_MACHINE
  std::map<std::uintptr_t, Node*> m_handles;
  std::uintptr_t m_nextHandle = 0x1000;
  std::vector<std::string> m_opened;
  int m_badCloses = 0;
  int m_writes = 0;
};
