// The dialog's two saved texts in the settings key of the registry (on Linux the file store).
#pragma once
#include "ui/dialog_services.h"
#include "ui/settings.h"

class RegistrySettings : public DialogSettings {
 public:
  void LoadOrCreate(std::string* port, std::string* file) override { LoadSettings(*port, *file); }
  void SavePort(const std::string& port) override { ::SavePort(port); }
  void SaveFile(const std::string& file) override { ::SaveFile(file); }
};
