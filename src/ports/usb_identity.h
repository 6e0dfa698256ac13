// Who a serial port is: the USB adapter behind it (ids, maker, product, serial number, driver)
// and the names under /dev/serial/by-id that stay the same when it is plugged in again.
#pragma once
#include <string>

#include "ports/linux_ports.h"
#include "ports/port_identity.h"
#include "ports/serinfo.h"

// The identity of one discovered port, from the sysfs and /dev trees.
SPortIdentity IdentifyPort(const SSerInfo& port, const LinuxPortTree& tree);

// The same device file, whatever link names it (a by-id name and the tty it points at).
bool SameDevice(const std::string& a, const std::string& b);
