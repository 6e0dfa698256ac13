#include "ports/windows_adapter.h"

namespace {

// Plain ASCII, not the C runtime's locale-bound calls: ids are ASCII, and every function the
// shipped program imports must be on its checked list of what the oldest Windows exports.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The four hex digits after key ("VID_"), lowercased; empty when text has none. Keys are
// matched without regard to case: drivers write "Vid_" too.
std::string IdAfter(const std::string& text, const char* key) {
  const std::string::size_type keyLength = std::char_traits<char>::length(key);
  for (std::string::size_type i = 0; i + keyLength + 4 <= text.size(); ++i) {
    bool match = true;
    for (std::string::size_type k = 0; match && k < keyLength; ++k)
      match = Upper(text[i + k]) == key[k];
    if (!match) continue;
    std::string id = text.substr(i + keyLength, 4);
    for (char& c : id) {
      if (!IsHex(c)) return {};
      c = Lower(c);
    }
    // A fifth digit would make it no USB id at all.
    if (i + keyLength + 4 < text.size() && IsHex(text[i + keyLength + 4])) return {};
    return id;
  }
  return {};
}

std::string UpperPrefix(const std::string& text, std::string::size_type length) {
  std::string out = text.substr(0, length);
  for (char& c : out) c = Upper(c);
  return out;
}

// The serial number in an instance id, or empty.
std::string SerialOf(const std::string& instanceId) {
  const std::string::size_type first = instanceId.find('\\');
  if (first == std::string::npos) return {};
  const std::string::size_type second = instanceId.find('\\', first + 1);
  if (second == std::string::npos) return {};
  const std::string bus = UpperPrefix(instanceId, first);
  if (bus == "USB") {
    // A device without a serial number gets one made up by Windows, which always holds '&'
    // ("6&1a2b3c4d&0&2"); a real one is the device's own text.
    const std::string tail = instanceId.substr(second + 1);
    return tail.find('&') == std::string::npos ? tail : std::string();
  }
  if (bus == "FTDIBUS") {
    // "VID_0403+PID_6001+A50285BIA": FTDI's driver appends the channel's letter (A, B, ...)
    // to the serial number the chip reports.
    const std::string middle = instanceId.substr(first + 1, second - first - 1);
    const std::string::size_type plus = middle.find('+', middle.find('+') + 1);
    if (plus == std::string::npos || middle.find('+') == std::string::npos) return {};
    std::string serial = middle.substr(plus + 1);
    if (serial.size() > 1) serial.pop_back();
    return serial;
  }
  return {};
}

}  // namespace

void ReadAdapterIds(const std::string& hardwareId, const std::string& instanceId, SAdapterInfo* adapter) {
  std::string vendor = IdAfter(hardwareId, "VID_");
  std::string product = IdAfter(hardwareId, "PID_");
  if (vendor.empty() || product.empty()) {
    vendor = IdAfter(instanceId, "VID_");
    product = IdAfter(instanceId, "PID_");
  }
  if (!vendor.empty() && !product.empty()) {
    adapter->strVendorId = vendor;
    adapter->strProductId = product;
  }
  if (std::string serial = SerialOf(instanceId); !serial.empty()) adapter->strSerial = serial;
}

bool IsHubLocation(const std::string& location) {
  return location.find("Port_#") != std::string::npos && location.find("Hub_#") != std::string::npos;
}
