#include "app/line/port_patterns.h"

#include "app/console/cli_ports.h"
#include "ports/discovery.h"

bool IsPortPattern(const std::string& value) { return value.find_first_of("*?[") != std::string::npos; }

PortList PortsFoundNow() {
  PortList list;
  try {
    EnumeratePorts(list, FALSE);
  } catch (const std::string&) {
    // What was found before the stop is what there is this time.
  }
  return list;
}
