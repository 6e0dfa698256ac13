// CRegistry: one registry key held for the length of a handler, with a record of the last call;
// the settings store reads and writes through it.
#pragma once
#include <string>

#include "platform/registry.h"

class CRegistry {
 public:
  // hRoot is only remembered: every use opens or creates a key below an explicit parent.
  explicit CRegistry(HKEY hRoot, platform::Registry& registry = platform::RealRegistry());
  virtual ~CRegistry();
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  BOOL OpenKey(HKEY hParent, const char* pszPath);
  // Keys it makes are volatile: they last until the user's registry hive unloads.
  BOOL CreateKey(HKEY hParent, const char* pszPath);
  void CloseKey();
  // Reads at most 200 bytes of any type as text; strOut keeps its value on failure.
  BOOL ReadString(const char* pszName, std::string& strOut);
  BOOL WriteString(const char* pszName, const char* pszText);

  // The last call, for inspection.
  LONG m_lLastResult = ERROR_SUCCESS;
  DWORD m_dwLastType = 0;
  DWORD m_dwLastSize = 0;
  HKEY m_hKey = nullptr;
  std::string m_strKeyPath;

 private:
  BOOL TakeKey(LONG lResult, HKEY hNew);

  platform::Registry& m_registry;
};
