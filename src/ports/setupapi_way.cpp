// Windows 2000 and later: the COM-port device interfaces the setup API reports.
#include <cstring>
#include <vector>

#include "ports/discovery.h"
#include "ports/text_util.h"
#include "ports/windows_adapter.h"

namespace {

// SP_DEVICE_INTERFACE_DETAIL_DATA_A on 32-bit Windows: a 32-bit cbSize of 5 (its fixed part and
// one path character), then the path. 261 bytes leave room for 256 characters and the terminator.
constexpr DWORD kDetailSize = 261;
constexpr DWORD kDetailCbSize = 5;
constexpr std::size_t kDevicePathOffset = sizeof(DWORD);
constexpr DWORD kPropertySize = 256;

// Destroys the set on every way out, so a failure text leaves only after the set is gone.
class DeviceSetGuard {
 public:
  explicit DeviceSetGuard(ports::SetupApi& setupApi) : m_setupApi(setupApi) {}
  ~DeviceSetGuard() { m_setupApi.DestroyDeviceInfoList(); }
  DeviceSetGuard(const DeviceSetGuard&) = delete;
  DeviceSetGuard& operator=(const DeviceSetGuard&) = delete;

 private:
  ports::SetupApi& m_setupApi;
};

bool ReadProperty(ports::SetupApi& setupApi, ports::DeviceProperty property, std::string* text) {
  BYTE buffer[kPropertySize] = {};
  if (!setupApi.GetDeviceRegistryProperty(property, buffer, sizeof buffer)) return false;
  *text = ports::detail::TextOf(buffer, sizeof buffer);
  return true;
}

// What the device database tells of the port behind the current device: its COM name, and the
// USB adapter's ids, serial number, hub socket, maker, driver and latency timer.
void ReadPortDetails(ports::SetupApi& setupApi, const std::string& location, SSerInfo* info) {
  BYTE value[kPropertySize] = {};
  DWORD type = 0;
  DWORD size = sizeof value;
  if (setupApi.GetDeviceParameter("PortName", &type, value, &size) && type == REG_SZ) {
    info->strPortName = ports::detail::TextOf(value, size < sizeof value ? size : sizeof value);
  }
  SAdapterInfo& adapter = info->adapter;
  std::string hardwareId;
  ReadProperty(setupApi, ports::DeviceProperty::HardwareId, &hardwareId);
  char instanceId[kPropertySize] = {};
  std::string instance;
  if (setupApi.GetDeviceInstanceId(instanceId, sizeof instanceId)) instance = ports::detail::TextOf(instanceId, sizeof instanceId);
  ReadAdapterIds(hardwareId, instance, &adapter);
  if (IsHubLocation(location)) adapter.strLocation = location;
  ReadProperty(setupApi, ports::DeviceProperty::Manufacturer, &adapter.strManufacturer);
  ReadProperty(setupApi, ports::DeviceProperty::Service, &adapter.strDriver);
  DWORD latency = 0;
  size = sizeof latency;
  if (setupApi.GetDeviceParameter("LatencyTimer", &type, reinterpret_cast<BYTE*>(&latency), &size) &&
      type == REG_DWORD && size == sizeof latency && latency <= 255) {
    adapter.nLatencyTimerMs = static_cast<int>(latency);
  }
}

}  // namespace

void EnumeratePortsSetupApi(PortList& list, ports::SetupApi& setupApi) {
  DWORD lastError = 0;
  if (!setupApi.GetClassDevs(&lastError)) {
    throw ports::detail::ErrorText("SetupDiGetClassDevs failed. (err=%lx)", lastError);
  }
  DeviceSetGuard setGuard(setupApi);
  // Declared after the guard, so it is freed before the set is destroyed.
  std::vector<BYTE> detail(kDetailSize);
  std::memcpy(detail.data(), &kDetailCbSize, sizeof kDetailCbSize);

  for (DWORD index = 0;; ++index) {
    if (!setupApi.EnumDeviceInterfaces(index, &lastError)) {
      if (lastError == ERROR_NO_MORE_ITEMS) break;
      throw ports::detail::ErrorText("SetupDiEnumDeviceInterfaces failed. (err=%lx)", lastError);
    }
    if (!setupApi.GetDeviceInterfaceDetail(detail.data(), kDetailSize, &lastError)) {
      throw ports::detail::ErrorText("SetupDiGetDeviceInterfaceDetail failed. (err=%lx)", lastError);
    }
    std::string devicePath =
        ports::detail::TextOf(detail.data() + kDevicePathOffset, kDetailSize - kDevicePathOffset);

    std::string friendlyName;
    std::string deviceDesc;
    const bool bNames = ReadProperty(setupApi, ports::DeviceProperty::FriendlyName, &friendlyName) &&
                        ReadProperty(setupApi, ports::DeviceProperty::DeviceDesc, &deviceDesc);
    // Read for every interface, whatever the names gave.
    std::string location;
    const bool bLocation = ReadProperty(setupApi, ports::DeviceProperty::LocationInformation, &location);
    BOOL bUsbDevice = (bLocation && location.compare(0, 3, "USB") == 0) ? TRUE : FALSE;

    if (bNames) {
      SSerInfo info;
      info.strDevicePath = std::move(devicePath);
      info.strFriendlyName = std::move(friendlyName);
      info.strDescription = std::move(deviceDesc);
      ReadPortDetails(setupApi, bLocation ? location : std::string(), &info);
      // Windows 2000 and later word a USB device's place as its hub socket, and a USB adapter
      // names its vendor and product: either is USB, whatever the location's first word.
      if (IsHubLocation(info.adapter.strLocation) || !info.adapter.strVendorId.empty()) bUsbDevice = TRUE;
      info.bUsbDevice = bUsbDevice;
      // The COM name opens the same port as the interface's path, and is what an operator, a
      // script and a record know it by: "\\.\" keeps COM10 and above openable.
      if (!info.strPortName.empty()) info.strDevicePath = "\\\\.\\" + info.strPortName;
      list.push_back(std::move(info));
    }
  }
}
