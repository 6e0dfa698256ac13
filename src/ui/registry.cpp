#include "ui/registry.h"

#include <cstring>

namespace {

// HKEY_CLASSES_ROOT and its siblings are fixed values, not handles anyone opened: closing one
// would close the process's shared handle to that root for every other user of it.
bool IsPredefinedKey(HKEY hKey) {
  if (hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE) return true;
#ifdef _WIN32
  if (hKey == HKEY_USERS || hKey == HKEY_PERFORMANCE_DATA || hKey == HKEY_CURRENT_CONFIG || hKey == HKEY_DYN_DATA) {
    return true;
  }
#endif
  return false;
}

constexpr DWORD kReadLimit = 200;

}  // namespace

CRegistry::CRegistry(HKEY hRoot, platform::Registry& registry) : m_hKey(hRoot), m_registry(registry) {}

CRegistry::~CRegistry() { CloseKey(); }

// The object owns at most one handle: a new one replaces (and closes) the old, and after a
// failed open or create it holds none, so nothing can write into a key it did not ask for.
BOOL CRegistry::TakeKey(LONG lResult, HKEY hNew) {
  m_lLastResult = lResult;
  m_dwLastType = 0;
  m_dwLastSize = 0;
  CloseKey();
  if (lResult != ERROR_SUCCESS) return FALSE;
  m_hKey = hNew;
  return TRUE;
}

BOOL CRegistry::OpenKey(HKEY hParent, const char* pszPath) {
  m_strKeyPath = pszPath != nullptr ? pszPath : "";
  HKEY hNew = nullptr;
  const LONG lResult = m_registry.OpenKey(hParent, pszPath, KEY_ALL_ACCESS, &hNew);
  return TakeKey(lResult, hNew);
}

BOOL CRegistry::CreateKey(HKEY hParent, const char* pszPath) {
  HKEY hNew = nullptr;
  const LONG lResult = m_registry.CreateKey(hParent, pszPath, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &hNew);
  return TakeKey(lResult, hNew);
}

void CRegistry::CloseKey() {
  if (m_hKey == nullptr) return;
  if (!IsPredefinedKey(m_hKey)) m_registry.CloseKey(m_hKey);
  m_hKey = nullptr;
}

BOOL CRegistry::ReadString(const char* pszName, std::string& strOut) {
  BYTE buffer[kReadLimit] = {};
  DWORD dwType = 0;
  DWORD dwSize = kReadLimit;
  m_lLastResult = m_registry.QueryValue(m_hKey, pszName, &dwType, buffer, &dwSize);
  m_dwLastType = dwType;
  m_dwLastSize = dwSize;
  if (m_lLastResult != ERROR_SUCCESS) return FALSE;
  // Any type is taken as bytes; text ends at the first zero byte or with the data.
  const size_t nBytes = dwSize < kReadLimit ? dwSize : kReadLimit;
  const void* pZero = std::memchr(buffer, 0, nBytes);
  const size_t nText = pZero != nullptr ? static_cast<size_t>(static_cast<const BYTE*>(pZero) - buffer) : nBytes;
  strOut.assign(reinterpret_cast<const char*>(buffer), nText);
  return TRUE;
}

BOOL CRegistry::WriteString(const char* pszName, const char* pszText) {
  if (pszText == nullptr) pszText = "";
  const auto dwSize = static_cast<DWORD>(std::strlen(pszText) + 1);  // the terminator is stored too
  m_lLastResult = m_registry.SetValue(m_hKey, pszName, REG_SZ, reinterpret_cast<const BYTE*>(pszText), dwSize);
  m_dwLastSize = dwSize;
  m_dwLastType = REG_SZ;
  return m_lLastResult == ERROR_SUCCESS ? TRUE : FALSE;
}
