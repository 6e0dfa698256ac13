// Who a serial port is: the USB adapter behind it (ids, maker, product, serial number, driver)
// and the names under /dev/serial/by-id that stay the same when it is plugged in again.
#pragma once
#include <string>
#include <vector>

#include "ports/linux_ports.h"
#include "ports/serinfo.h"

struct SPortIdentity {
  std::string strDevicePath;
  std::string strPortName;
  std::string strFriendlyName;
  bool bUsb = false;
  std::string strVendorId;  // four hex digits, as the device gives them
  std::string strProductId;
  std::string strManufacturer;
  std::string strProduct;
  std::string strSerial;
  std::string strDriver;              // the kernel driver of the port (ftdi_sio, cp210x, cdc_acm ...)
  std::vector<std::string> stableNames;  // <dev>/serial/by-id/... links to this port, sorted
};

// The identity of one discovered port, from the sysfs and /dev trees.
SPortIdentity IdentifyPort(const SSerInfo& port, const LinuxPortTree& tree);

// The same device file, whatever link names it (a by-id name and the tty it points at).
bool SameDevice(const std::string& a, const std::string& b);

// The listing of norq -l: for each port the usual line, and for a USB port two more lines with
// its identity and stable names. One JSON object per line with --json, every key always there
// (empty strings when unknown), for scripts.
std::vector<std::string> FormatIdentities(const std::vector<SPortIdentity>& ports);
std::vector<std::string> FormatIdentitiesJson(const std::vector<SPortIdentity>& ports);
