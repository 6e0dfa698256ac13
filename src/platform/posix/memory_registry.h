// A registry held in memory, with the Windows registry's rules: names compare without regard to
// case and keep their first spelling, subkeys come in name order, a key with subkeys cannot be
// deleted, rights are checked per handle, a handle to a deleted key says so, and volatile keys
// (with everything below them) go at log-off.
//
// It is the registry of the programs built for Linux: there the dialog's settings store finds
// an empty registry at each start and keeps nothing in it (the norq command keeps its own
// settings in a file), and nothing else needs one. Tests of the registry's users take an
// instance of their own.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace platform {

class MemoryRegistry final : public Registry {
 public:
  MemoryRegistry();
  ~MemoryRegistry() override;
  MemoryRegistry(const MemoryRegistry&) = delete;
  MemoryRegistry& operator=(const MemoryRegistry&) = delete;

  LONG OpenKey(HKEY parent, const char* path, DWORD access, HKEY* out) override;
  LONG CreateKey(HKEY parent, const char* path, DWORD options, DWORD access, HKEY* out) override;
  LONG QueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) override;
  LONG SetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) override;
  LONG EnumKey(HKEY key, DWORD index, char* name, DWORD* size) override;
  LONG DeleteKey(HKEY parent, const char* path) override;
  LONG CloseKey(HKEY key) override;

  // What ending the user's session does: every volatile key goes, with its subkeys.
  void LogOff();

  struct Node;

 private:
  struct Handle {
    std::shared_ptr<Node> node;
    DWORD access = 0;
  };
  // Under m_mutex: the key a handle names (a root has every right) ...
  LONG Resolve(HKEY key, std::shared_ptr<Node>* node, DWORD* access);
  // ... with the parts of a path below it ...
  LONG Start(HKEY parent, const char* path, std::shared_ptr<Node>* node, DWORD* access,
             std::vector<std::string>* parts);
  // ... or when the handle carries the right for what is to be done.
  LONG Use(HKEY key, DWORD right, std::shared_ptr<Node>* node);
  LONG Track(const std::shared_ptr<Node>& node, DWORD access, HKEY* out);

  std::mutex m_mutex;
  std::shared_ptr<Node> m_roots[3];
  std::map<std::uintptr_t, Handle> m_handles;
  std::uintptr_t m_nextHandle = 0x1000;
};

}  // namespace platform
