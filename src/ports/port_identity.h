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
  std::string strDriver;              // the port's driver (ftdi_sio, cp210x, cdc_acm; FTSER2K, usbser)
  std::vector<std::string> stableNames;  // <dev>/serial/by-id/... links to this port, sorted
  std::string strLocation;            // Windows: the hub socket, "Port_#0004.Hub_#0006"
  int nLatencyTimerMs = -1;           // Windows: an FTDI adapter's latency timer; -1 unknown
};

// What discovery found of a port, with the adapter's details it found (Windows 2000 and later).
SPortIdentity IdentityOf(const SSerInfo& port);

// What an adapter's latency timer above 2 ms costs and how to lower it (Device Manager); empty
// when the timer is unknown or low. Nothing here ever changes it: that needs an administrator.
std::string LatencyAdvice(const SSerInfo& port);
std::string LatencyAdvice(const SPortIdentity& port);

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

// The listing of norq -l: for each port the usual line, and for a USB port more lines with its
// identity, its hub socket and stable names, and its latency timer with the advice on it. One JSON object per line with --json, every key always there
// (empty strings when unknown), for scripts.
std::vector<std::string> FormatIdentities(const std::vector<SPortIdentity>& ports);
std::vector<std::string> FormatIdentitiesJson(const std::vector<SPortIdentity>& ports);
// The lines FormatIdentities puts under a port's own line: its adapter, hub socket, latency
// timer and stable names; none for a port with nothing to tell.
std::vector<std::string> IdentityDetails(const SPortIdentity& port);
