// Who a serial port is, as the port list shows it: what discovery found, and on Linux the USB
// adapter behind it (see usb_identity.h). The listing and its JSON form are the same everywhere.
#pragma once
#include <string>
#include <vector>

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

// What discovery found of a port, with no adapter details (all that Windows discovery gives).
SPortIdentity IdentityOf(const SSerInfo& port);

// text as a JSON string, quotes included; control characters escaped, and every byte that is
// not part of valid UTF-8 (a device name may hold any) written as the text \xNN.
std::string JsonText(const std::string& text);
// text with every byte that is not part of valid UTF-8 written as the text \xNN: what JSON,
// metrics and a terminal take. A backslash followed by "x" is written \x5C, so that two names
// never read the same.
std::string Utf8Only(const std::string& text);
// For a terminal: Utf8Only, and every control character (C0, DEL, C1) as \xNN too, so that a
// name cannot move the cursor, clear the screen or retitle the window.
std::string TerminalText(const std::string& text);

// The listing of norq -l: for each port the usual line, and for a USB port two more lines with
// its identity and stable names. One JSON object per line with --json, every key always there
// (empty strings when unknown), for scripts.
std::vector<std::string> FormatIdentities(const std::vector<SPortIdentity>& ports);
std::vector<std::string> FormatIdentitiesJson(const std::vector<SPortIdentity>& ports);
