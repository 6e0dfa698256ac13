// The few operating-system services port discovery needs, each shaped after what the ways of
// discovery ask of it, so the ways run and are tested on every platform. Real implementations
// live in win32/ and posix/; tests bring their own.
#pragma once
#include <string>

#include "platform/registry.h"
#include "platform/types.h"

namespace ports {

// GetVersionExA: just what picks the way of discovery.
class OsVersionQuery {
 public:
  virtual ~OsVersionQuery() = default;
  // true with the major version and platform id (2 = the NT family); false with the error code.
  virtual bool GetVersion(DWORD* majorVersion, DWORD* platformId, DWORD* lastError) = 0;
};

inline constexpr DWORD kPlatformWin32Nt = 2;  // VER_PLATFORM_WIN32_NT

// The device properties the setup-API way reads (SPDRP_...). HardwareId is a list of texts;
// its first, the most specific, is what is read.
enum class DeviceProperty { FriendlyName, DeviceDesc, LocationInformation, HardwareId, Manufacturer, Service };

// The setup API's walk over the present COM-port device interfaces, one set at a time. The
// calls keep the real API's "current interface / current device" between them.
class SetupApi {
 public:
  virtual ~SetupApi() = default;
  // SetupDiGetClassDevsA(GUID_DEVINTERFACE_COMPORT, no enumerator, no window,
  // DIGCF_PRESENT | DIGCF_DEVICEINTERFACE). false with the last error when no set was made
  // (also when the setup API itself is not there).
  virtual bool GetClassDevs(DWORD* lastError) = 0;
  // SetupDiEnumDeviceInterfaces at index; it becomes the current interface. false with the
  // last error, ERROR_NO_MORE_ITEMS (259) past the last one.
  virtual bool EnumDeviceInterfaces(DWORD index, DWORD* lastError) = 0;
  // SetupDiGetDeviceInterfaceDetailA of the current interface into detail, size bytes laid out
  // as SP_DEVICE_INTERFACE_DETAIL_DATA_A: a 32-bit cbSize, then the zero-terminated
  // DevicePath. The caller sets cbSize as 32-bit Windows has it (5); the real setup API's
  // adapter writes its own build's record size over it, as a 64-bit setup API takes only that. Its device becomes the current device. false with the last
  // error, also when the path does not fit.
  virtual bool GetDeviceInterfaceDetail(BYTE* detail, DWORD size, DWORD* lastError) = 0;
  // SetupDiGetDeviceRegistryPropertyA of the current device into buffer (size bytes).
  virtual bool GetDeviceRegistryProperty(DeviceProperty property, BYTE* buffer, DWORD size) = 0;
  // SetupDiGetDeviceInstanceIdA of the current device into buffer (size bytes).
  virtual bool GetDeviceInstanceId(char* buffer, DWORD size) {
    (void)buffer, (void)size;
    return false;
  }
  // A value of the current device's own parameters (SetupDiOpenDevRegKey with DIREG_DEV, then
  // RegQueryValueExA): PortName, an FTDI driver's LatencyTimer. *size is the buffer's size in
  // and the value's out; false when the key or the value cannot be read.
  virtual bool GetDeviceParameter(const char* name, DWORD* type, BYTE* buffer, DWORD* size) {
    (void)name, (void)type, (void)buffer, (void)size;
    return false;
  }
  // SetupDiDestroyDeviceInfoList of the set GetClassDevs made.
  virtual void DestroyDeviceInfoList() = 0;
};

// The completion pass's probe.
class DeviceProbe {
 public:
  virtual ~DeviceProbe() = default;
  // true when devicePath opens for reading and writing with nobody else holding it; the device
  // is closed again at once.
  virtual bool CanOpenExclusively(const std::string& devicePath) = 0;
};

// Everything the Windows ways and their driver touch.
struct WindowsPortSources {
  OsVersionQuery& version;
  SetupApi& setupApi;
  platform::Registry& registry;
  DeviceProbe& probe;
};

// This machine's probe: CreateFileA with no sharing on Windows; on POSIX a non-blocking open
// that gives up when another program holds the device (TIOCEXCL or flock).
DeviceProbe& RealDeviceProbe();

#ifdef _WIN32
OsVersionQuery& RealOsVersion();  // GetVersionExA
SetupApi& RealSetupApi();         // setupapi.dll, loaded when first asked for
#endif

}  // namespace ports
