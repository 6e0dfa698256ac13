// The registry as the settings store, port discovery and the registrar need it: the calls they
// make, with Win32 result codes. Windows: the real registry. Elsewhere: a registry in memory
// with the same rules, empty at each start (see posix/memory_registry.h): nothing there keeps
// anything in a registry.
#pragma once
#include <string>

#include "platform/types.h"

#ifndef _WIN32
struct HKEY__;
typedef HKEY__* HKEY;
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_INVALID_DATA 13L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INVALID_NAME 123L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_KEY_DELETED 1018L
#define ERROR_CHILD_MUST_BE_VOLATILE 1021L
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_OPTION_NON_VOLATILE 0u
#define REG_OPTION_VOLATILE 1u
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#endif

namespace platform {

class Registry {
 public:
  virtual ~Registry() = default;
  virtual LONG OpenKey(HKEY parent, const char* path, DWORD access, HKEY* out) = 0;
  virtual LONG CreateKey(HKEY parent, const char* path, DWORD options, DWORD access, HKEY* out) = 0;
  // type may be null; *size is the buffer size in and the value's size out (ERROR_MORE_DATA when short).
  virtual LONG QueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) = 0;
  virtual LONG SetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) = 0;
  // *size: buffer size in characters in, name length out.
  virtual LONG EnumKey(HKEY key, DWORD index, char* name, DWORD* size) = 0;
  // Deletes a subkey that has no subkeys of its own.
  virtual LONG DeleteKey(HKEY parent, const char* path) = 0;
  virtual LONG CloseKey(HKEY key) = 0;
};

// This machine's registry (on Linux one in memory, for this process alone).
Registry& RealRegistry();

}  // namespace platform
