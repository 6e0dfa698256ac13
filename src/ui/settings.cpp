/*
 * Keeps the dialog's last port and file under the current user's settings key. Each call opens the
 * key through its own CRegistry and closes it before returning. Saving needs an existing key,
 * while loading creates the key when it is missing.
 */
#include "ui/settings.h"

#include "ui/registry.h"

namespace {

BOOL SaveSetting(const char* pszName, const std::string& strText, platform::Registry& registry) {
  CRegistry reg(HKEY_LOCAL_MACHINE, registry);
  if (!reg.OpenKey(HKEY_CURRENT_USER, SETTINGS_KEY)) return FALSE;
  const BOOL bStored = reg.WriteString(pszName, strText.c_str());
  reg.CloseKey();
  return bStored;
}

}  // namespace

BOOL LoadSettings(std::string& strPort, std::string& strFile, platform::Registry& registry) {
  CRegistry reg(HKEY_LOCAL_MACHINE, registry);
  const BOOL bOpened = reg.OpenKey(HKEY_CURRENT_USER, SETTINGS_KEY);
  if (bOpened) {
    // A value that cannot be read leaves its field as the caller set it.
    reg.ReadString(SETTING_PORT, strPort);
    reg.ReadString(SETTING_FILE, strFile);
  } else {
    // Whether the create works is not checked; the result reports only that the key was absent.
    reg.CreateKey(HKEY_CURRENT_USER, SETTINGS_KEY);
  }
  reg.CloseKey();
  return bOpened;
}

BOOL SavePort(const std::string& strPort, platform::Registry& registry) {
  return SaveSetting(SETTING_PORT, strPort, registry);
}

BOOL SaveFile(const std::string& strFile, platform::Registry& registry) {
  return SaveSetting(SETTING_FILE, strFile, registry);
}
