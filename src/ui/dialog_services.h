// What the dialog needs besides its window: the ports, the two saved settings, the serial ports.
#pragma once
#include <functional>
#include <string>

#include "platform/serial.h"
#include "platform/serinfo.h"

class DialogSettings {
 public:
  virtual ~DialogSettings() = default;
  // At start: read "port" and "file" into the fields (each left as it is when unreadable), or
  // create the settings key when it cannot be opened.
  virtual void LoadOrCreate(std::string* port, std::string* file) = 0;
  // Store a value when the key exists; never creates it. Failures are silent.
  virtual void SavePort(const std::string& port) = 0;
  virtual void SaveFile(const std::string& file) = 0;
};

struct DialogServices {
  // Fills the list; may throw its error text as a std::string after appending some entries.
  std::function<void(PortList&)> discoverPorts;
  DialogSettings* settings = nullptr;
  platform::SerialSystem* serial = nullptr;  // null: the machine's real ports
};
