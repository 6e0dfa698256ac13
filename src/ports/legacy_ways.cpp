// NT 4: a fixed list of COM ports. Windows 95/98/Me: the serial ports in the hardware tree.
#include "ports/legacy_ways.h"

#include <string>

#include "ports/text_util.h"

namespace {

// Key names and values are read into buffers of this size (127 characters and the terminator).
constexpr DWORD kNameSize = 128;

// Closes its key on every way out, so an error text never leaves a key open behind it.
class KeyHolder {
 public:
  explicit KeyHolder(platform::Registry& registry) : m_registry(registry) {}
  ~KeyHolder() {
    if (m_hKey != nullptr) m_registry.CloseKey(m_hKey);
  }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;

  bool Open(HKEY hParent, const std::string& path) {
    HKEY hKey = nullptr;
    if (m_registry.OpenKey(hParent, path.c_str(), KEY_READ, &hKey) != ERROR_SUCCESS) return false;
    m_hKey = hKey;
    return true;
  }
  HKEY Get() const { return m_hKey; }

 private:
  platform::Registry& m_registry;
  HKEY m_hKey = nullptr;
};

// The name of the subkey at index, or false when there is none that fits the buffer (the
// end of the keys, or a name of 128 characters or more: either ends the level).
bool SubkeyName(platform::Registry& registry, HKEY hKey, DWORD index, std::string* name) {
  char buffer[kNameSize] = {};
  DWORD size = kNameSize;
  if (registry.EnumKey(hKey, index, buffer, &size) != ERROR_SUCCESS) return false;
  *name = ports::detail::TextOf(buffer, size < kNameSize ? size : kNameSize);
  return true;
}

bool StringValue(platform::Registry& registry, HKEY hKey, const char* name, std::string* text) {
  BYTE buffer[kNameSize] = {};
  DWORD size = kNameSize;
  if (registry.QueryValue(hKey, name, nullptr, buffer, &size) != ERROR_SUCCESS) return false;
  *text = ports::detail::TextOf(buffer, size < kNameSize ? size : kNameSize);
  return true;
}

}  // namespace

void EnumeratePortsNt(PortList& list) {
  for (int n = 1; n <= 16; ++n) {
    SSerInfo info;
    info.strPortName = "COM" + std::to_string(n);
    info.strDevicePath = "\\\\.\\" + info.strPortName;
    list.push_back(std::move(info));
  }
}

void ScanPortInstances(HKEY hDeviceKey, BOOL bUsbDevice, PortList& list, platform::Registry& registry) {
  std::string instanceName;
  for (DWORD index = 0; SubkeyName(registry, hDeviceKey, index, &instanceName); ++index) {
    KeyHolder instanceKey(registry);
    if (!instanceKey.Open(hDeviceKey, instanceName)) {
      throw std::string("Could not read from HKLM\\Enum\\...\\") + instanceName;
    }
    SSerInfo info;
    if (!StringValue(registry, instanceKey.Get(), "PORTNAME", &info.strPortName)) continue;
    StringValue(registry, instanceKey.Get(), "FRIENDLYNAME", &info.strFriendlyName);
    info.strDevicePath = "\\\\.\\" + info.strPortName;
    info.bUsbDevice = bUsbDevice;

    // A port seen twice keeps its first place and takes what was found later.
    bool bMerged = false;
    for (SSerInfo& entry : list) {
      if (entry.strPortName == info.strPortName) {
        entry = info;
        bMerged = true;
        break;
      }
    }
    if (!bMerged) list.push_back(std::move(info));
  }
}

void EnumeratePortsWin9x(PortList& list, platform::Registry& registry) {
  KeyHolder enumKey(registry);
  if (!enumKey.Open(HKEY_LOCAL_MACHINE, "Enum")) throw std::string("Could not read from HKLM\\Enum");

  std::string busName;
  for (DWORD busIndex = 0; SubkeyName(registry, enumKey.Get(), busIndex, &busName); ++busIndex) {
    KeyHolder busKey(registry);
    if (!busKey.Open(enumKey.Get(), busName)) throw "Could not read from HKLM\\Enum\\" + busName;
    const bool bUsbBus = busName == "USBPORTS";

    std::string deviceName;
    for (DWORD deviceIndex = 0; SubkeyName(registry, busKey.Get(), deviceIndex, &deviceName); ++deviceIndex) {
      if (!bUsbBus && deviceName != "*PNP0500" && deviceName != "*PNP0501") continue;
      KeyHolder deviceKey(registry);
      if (!deviceKey.Open(busKey.Get(), deviceName)) {
        throw "Could not read from HKLM\\Enum\\" + busName + "\\" + deviceName;
      }
      ScanPortInstances(deviceKey.Get(), bUsbBus ? TRUE : FALSE, list, registry);
    }
  }
}
