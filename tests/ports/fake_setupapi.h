// The setup API's COM-port interfaces from a table, with the failures the real API can give
// and a record of what the walk asked for.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "ports/discovery_os.h"

struct FakeInterface {
  std::string devicePath;
  std::optional<std::string> friendlyName;  // nullopt: the property cannot be read
  std::optional<std::string> deviceDesc;
  std::optional<std::string> location;
  bool bUnterminated = false;  // properties stored without their terminating zero
  // What Windows 2000 and later keep besides; nullopt: cannot be read.
  std::optional<std::string> hardwareId{};
  std::optional<std::string> manufacturer{};
  std::optional<std::string> service{};
  std::optional<std::string> instanceId{};
  std::optional<std::string> portName{};      // the device's parameters: PortName (REG_SZ)
  std::optional<DWORD> latencyTimer{};        // and LatencyTimer (REG_DWORD)
};

class FakeSetupApi final : public ports::SetupApi {
 public:
  static constexpr DWORD kInsufficientBuffer = 122;    // ERROR_INSUFFICIENT_BUFFER
  static constexpr DWORD kInvalidUserBuffer = 0x6f8;  // ERROR_INVALID_USER_BUFFER

  explicit FakeSetupApi(std::vector<FakeInterface> interfaces = {}) : m_interfaces(std::move(interfaces)) {}

  // Failures to give: the set cannot be made; the interface or its detail at an index fails.
  std::optional<DWORD> classDevsError;
  std::optional<std::pair<DWORD, DWORD>> enumErrorAt;    // index, code
  std::optional<std::pair<DWORD, DWORD>> detailErrorAt;  // index, code

  bool SetOpen() const { return m_bSetOpen; }
  int Destroys() const { return m_destroys; }
  // "<index>:<property>" for every property read, in order.
  const std::vector<std::string>& PropertyReads() const { return m_reads; }

  bool GetClassDevs(DWORD* lastError) override;
  bool EnumDeviceInterfaces(DWORD index, DWORD* lastError) override;
  bool GetDeviceInterfaceDetail(BYTE* detail, DWORD size, DWORD* lastError) override;
  bool GetDeviceRegistryProperty(ports::DeviceProperty property, BYTE* buffer, DWORD size) override;
  bool GetDeviceInstanceId(char* buffer, DWORD size) override;
  bool GetDeviceParameter(const char* name, DWORD* type, BYTE* buffer, DWORD* size) override;
  void DestroyDeviceInfoList() override;

 private:
  std::vector<FakeInterface> m_interfaces;
  bool m_bSetOpen = false;
  int m_destroys = 0;
  long m_current = -1;  // the interface last enumerated
  long m_device = -1;   // the device whose detail was read last
  std::vector<std::string> m_reads;
};
