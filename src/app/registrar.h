// Our registrar: reads registry scripts (keys in braces below HKCR/HKCU/HKLM, NoRemove and
// ForceRemove flags, string and number values) and applies them for registration or removal.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

struct SRegValue {
  std::string strName;  // empty: the key's default value
  DWORD dwType = REG_SZ;  // REG_SZ or REG_DWORD
  std::string strText;
  DWORD dwNumber = 0;
};

struct SRegKey {
  std::string strName;
  bool bNoRemove = false;     // removal keeps the key itself (what is below it still goes)
  bool bForceRemove = false;  // the whole tree goes: before registering, and on removal
  std::vector<SRegValue> values;
  std::vector<SRegKey> subkeys;
  int nLine = 0;
};

struct SRegRoot {
  HKEY hRoot = nullptr;
  std::string strName;  // as written
  std::vector<SRegKey> keys;
};

struct SRegScript {
  std::vector<SRegRoot> roots;
};

// Reads the whole script; on a fault returns false with "line N: what is wrong" in strError
// and leaves script empty.
bool ParseRegScript(std::string_view text, SRegScript& script, std::string& strError);

// Registration creates every key (non-volatile) and sets its values; removal deletes the keys
// that are not NoRemove, deepest first, and finds a key that is already gone fine, so it can
// run twice. A key that still holds keys the script does not name is kept. Goes on past a
// failure where it can and returns the first failure's code, or ERROR_SUCCESS.
LONG ApplyRegScript(const SRegScript& script, bool bRegister, platform::Registry& registry);

// Parses, then applies only a script that parsed: a script with a fault changes nothing and
// gives ERROR_INVALID_DATA, its fault in *pstrError when given.
LONG UpdateRegistryFromScript(std::string_view text, bool bRegister, platform::Registry& registry,
                              std::string* pstrError = nullptr);
