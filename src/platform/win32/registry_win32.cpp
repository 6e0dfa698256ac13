// The real Windows registry: each call passes straight through to its ANSI Win32 function,
// so the result codes are the system's own.
#include "platform/registry.h"

namespace platform {
namespace {

class Win32Registry final : public Registry {
 public:
  LONG OpenKey(HKEY parent, const char* path, DWORD access, HKEY* out) override {
    return RegOpenKeyExA(parent, path, 0, access, out);
  }
  LONG CreateKey(HKEY parent, const char* path, DWORD options, DWORD access, HKEY* out) override {
    DWORD disposition = 0;  // whether the key was new is of no interest to any caller
    return RegCreateKeyExA(parent, path, 0, nullptr, options, access, nullptr, out, &disposition);
  }
  LONG QueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) override {
    return RegQueryValueExA(key, name, nullptr, type, data, size);
  }
  LONG SetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) override {
    return RegSetValueExA(key, name, 0, type, data, size);
  }
  LONG EnumKey(HKEY key, DWORD index, char* name, DWORD* size) override {
    return RegEnumKeyExA(key, index, name, size, nullptr, nullptr, nullptr, nullptr);
  }
  LONG DeleteKey(HKEY parent, const char* path) override { return RegDeleteKeyA(parent, path); }
  LONG CloseKey(HKEY key) override { return RegCloseKey(key); }
};

}  // namespace

Registry& RealRegistry() {
  static Win32Registry registry;
  return registry;
}

}  // namespace platform
