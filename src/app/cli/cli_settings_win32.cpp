// The norq command's settings on Windows: the port where Norq.exe keeps its own, in the dialog's
// key of the registry, shown by the same friendly name. The image stays the dialog's choice.
#include "app/cli/cli_settings.h"
#include "ui/settings.h"

std::string SettingsPath() { return std::string("HKEY_CURRENT_USER\\") + SETTINGS_KEY; }

LastUsed LoadLastUsed() {
  LastUsed last;
  LoadSettings(last.port, last.image);
  return last;
}

// A COM port is a device of its own (a simulated box's too, under Wine).
bool PortWorthRemembering(const std::string&) { return true; }
bool ForgetPort() { return true; }  // no COM port is refused as one of the machine's terminals

bool RememberStart(const PickedPort& port, const std::string&, bool rememberPort) {
  if (!rememberPort) return true;
  // The key is made (volatile) when it is not there, as the dialog makes it: saving never does.
  std::string savedPort, savedFile;
  LoadSettings(savedPort, savedFile);
  return SavePort(port.entry.strFriendlyName) == TRUE;
}
