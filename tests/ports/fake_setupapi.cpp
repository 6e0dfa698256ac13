/*
 * Plays back the setup API's COM-port walk from the FakeInterface table and enforces the order a
 * real walk needs. GetClassDevs opens the set, EnumDeviceInterfaces picks the current interface,
 * and GetDeviceInterfaceDetail copies its path and makes it the current device. Only then can
 * properties, the instance id and parameters be read, and DestroyDeviceInfoList closes the set. A
 * call out of this order throws std::logic_error, so a test fails loudly instead of reading stale
 * state. Injected error codes stand in for real failures, and every property read is logged.
 */
#include "ports/fake_setupapi.h"

#include <cstring>
#include <stdexcept>

bool FakeSetupApi::GetClassDevs(DWORD* lastError) {
  // A second open set means the walk lost track of the first one without destroying it.
  if (m_bSetOpen) throw std::logic_error("a second set while the first is open");
  if (classDevsError) {
    *lastError = *classDevsError;
    return false;
  }
  m_bSetOpen = true;
  return true;
}

bool FakeSetupApi::EnumDeviceInterfaces(DWORD index, DWORD* lastError) {
  if (!m_bSetOpen) throw std::logic_error("interfaces enumerated without a set");
  // Cleared before any failure, so after a failed enumeration a detail read throws instead of
  // reusing the previous interface.
  m_current = -1;
  // The injected error is checked before the range, so it can fire at any index, even one past the
  // table.
  if (enumErrorAt && enumErrorAt->first == index) {
    *lastError = enumErrorAt->second;
    return false;
  }
  // With two interfaces, index 2 ends the walk with ERROR_NO_MORE_ITEMS.
  if (index >= m_interfaces.size()) {
    *lastError = ERROR_NO_MORE_ITEMS;
    return false;
  }
  m_current = static_cast<long>(index);
  return true;
}

bool FakeSetupApi::GetDeviceInterfaceDetail(BYTE* detail, DWORD size, DWORD* lastError) {
  if (m_current < 0) throw std::logic_error("detail read without a current interface");
  // A failed detail read leaves no current device, so later property reads throw.
  m_device = -1;
  DWORD cbSize = 0;
  // memcpy reads the leading size field without assuming the caller's buffer is aligned.
  std::memcpy(&cbSize, detail, sizeof cbSize);
  // The real call checks the fixed size of the 32-bit record.
  if (cbSize != 5) {
    *lastError = kInvalidUserBuffer;
    return false;
  }
  if (detailErrorAt && detailErrorAt->first == static_cast<DWORD>(m_current)) {
    *lastError = detailErrorAt->second;
    return false;
  }
  const std::string& path = m_interfaces[static_cast<std::size_t>(m_current)].devicePath;
  // The path needs the size field plus its text plus a terminator, so a 10-character path needs 15
  // bytes.
  if (sizeof cbSize + path.size() + 1 > size) {
    *lastError = kInsufficientBuffer;
    return false;
  }
  std::memcpy(detail + sizeof cbSize, path.c_str(), path.size() + 1);
  m_device = m_current;
  return true;
}

bool FakeSetupApi::GetDeviceRegistryProperty(ports::DeviceProperty property, BYTE* buffer, DWORD size) {
  if (m_device < 0) throw std::logic_error("property read without a current device");
  const FakeInterface& device = m_interfaces[static_cast<std::size_t>(m_device)];
  // Any property not matched below reads the location.
  const char* name = "LocationInformation";
  const std::optional<std::string>* value = &device.location;
  if (property == ports::DeviceProperty::FriendlyName) {
    name = "FriendlyName";
    value = &device.friendlyName;
  } else if (property == ports::DeviceProperty::DeviceDesc) {
    name = "DeviceDesc";
    value = &device.deviceDesc;
  } else if (property == ports::DeviceProperty::HardwareId) {
    name = "HardwareId";
    value = &device.hardwareId;
  } else if (property == ports::DeviceProperty::Manufacturer) {
    name = "Manufacturer";
    value = &device.manufacturer;
  } else if (property == ports::DeviceProperty::Service) {
    name = "Service";
    value = &device.service;
  }
  // Logged before the value is checked, so failed reads are recorded too.
  m_reads.push_back(std::to_string(m_device) + ":" + name);
  if (!value->has_value()) return false;
  // With bUnterminated, "COM1" is stored as 4 bytes instead of 5, and the caller must add the zero
  // itself.
  const std::string stored = device.bUnterminated ? **value : **value + '\0';
  // An exact fit succeeds, and a failure reports no needed size.
  if (stored.size() > size) return false;
  std::memcpy(buffer, stored.data(), stored.size());
  return true;
}

bool FakeSetupApi::GetDeviceInstanceId(char* buffer, DWORD size) {
  if (m_device < 0) throw std::logic_error("instance id read without a current device");
  const std::optional<std::string>& id = m_interfaces[static_cast<std::size_t>(m_device)].instanceId;
  // "ABC" needs 4 bytes, and a missing id fails in the same way.
  if (!id || id->size() + 1 > size) return false;
  std::memcpy(buffer, id->c_str(), id->size() + 1);
  return true;
}

bool FakeSetupApi::GetDeviceParameter(const char* name, DWORD* type, BYTE* buffer, DWORD* size) {
  if (m_device < 0) throw std::logic_error("parameter read without a current device");
  const FakeInterface& device = m_interfaces[static_cast<std::size_t>(m_device)];
  const std::string key = name;
  // Only PortName and LatencyTimer are answered, and any other name or a missing value fails.
  if (key == "PortName" && device.portName) {
    const DWORD needed = static_cast<DWORD>(device.portName->size() + 1);
    // *size is the capacity on entry and the bytes written on success.
    if (needed > *size) return false;
    std::memcpy(buffer, device.portName->c_str(), needed);
    *type = REG_SZ;
    *size = needed;
    return true;
  }
  if (key == "LatencyTimer" && device.latencyTimer) {
    if (*size < sizeof(DWORD)) return false;
    std::memcpy(buffer, &*device.latencyTimer, sizeof(DWORD));
    *type = REG_DWORD;
    *size = sizeof(DWORD);
    return true;
  }
  return false;
}

void FakeSetupApi::DestroyDeviceInfoList() {
  if (!m_bSetOpen) throw std::logic_error("a set destroyed that was never made");
  m_bSetOpen = false;
  // Counting destroys lets a test check there is one destroy per opened set.
  ++m_destroys;
}
