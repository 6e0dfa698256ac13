// The setup API, loaded from the system directory when first asked for: Windows 95 and NT 4
// lack the device-interface calls, and the program must still start there.
#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "ports/discovery_os.h"

namespace ports {
namespace {

// GUID_DEVINTERFACE_COMPORT
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// The records' sizes differ with the pointer size (28/28/5 on 32-bit, 32/32/8 on 64-bit); the
// detail record's path starts right after its 32-bit cbSize on both, which the portable code
// relies on.
#ifdef _WIN64
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32 && sizeof(SP_DEVINFO_DATA) == 32 &&
                  sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8,
              "the setup API records have their 64-bit sizes");
#else
// The 5 is the cbSize the portable enumerator writes into its detail buffer; the build stops if
// the headers disagree.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28 && sizeof(SP_DEVINFO_DATA) == 28 &&
                  sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5,
              "the setup API records have their 32-bit sizes");
#endif
// Checked on both builds because the enumerator reads the path four bytes in, at
// kDevicePathOffset, whatever the pointer size.
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == sizeof(DWORD),
              "the device path follows the 32-bit cbSize");

// Pointer types matching the setupapi.h declarations of the ANSI and neutral entry points, so
// resolved addresses can be called directly.
typedef HDEVINFO(WINAPI* GetClassDevsFn)(const GUID*, PCSTR, HWND, DWORD);
typedef BOOL(WINAPI* EnumDeviceInterfacesFn)(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                             PSP_DEVICE_INTERFACE_DATA);
typedef BOOL(WINAPI* GetDeviceInterfaceDetailFn)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD, PDWORD,
                                                 PSP_DEVINFO_DATA);
typedef BOOL(WINAPI* GetDeviceRegistryPropertyFn)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD,
                                                  PDWORD);
typedef BOOL(WINAPI* DestroyDeviceInfoListFn)(HDEVINFO);
typedef BOOL(WINAPI* GetDeviceInstanceIdFn)(HDEVINFO, PSP_DEVINFO_DATA, PSTR, DWORD, PDWORD);
typedef HKEY(WINAPI* OpenDevRegKeyFn)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, DWORD, DWORD, REGSAM);

// Stores the export's address in *fn, or null when the module lacks it, and reports which; the
// generic procedure pointer passes through void* on its way to the typed pointer.
template <typename Fn>
bool Resolve(HMODULE hModule, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hModule, name)));
  return *fn != nullptr;
}

// Holds one device set plus its current interface and device, and needs calls in this order:
// GetClassDevs, then per index EnumDeviceInterfaces and GetDeviceInterfaceDetail, then the
// property, instance-id and parameter reads, which act on the device the last detail call filled
// in.
class Win32SetupApi final : public SetupApi {
 public:
  ~Win32SetupApi() override { Unload(); }

  bool GetClassDevs(DWORD* lastError) override {
    // Drops any earlier set and module first, so each enumeration loads setupapi.dll afresh, and
    // DestroyDeviceInfoList, through the enumerator's guard, frees it again.
    DestroyDeviceInfoList();
    if (!Load(lastError)) return false;
    m_hSet = m_getClassDevs(&kComPortInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (m_hSet == INVALID_HANDLE_VALUE) {
      *lastError = GetLastError();
      // With no set to destroy, only the module is freed; m_hSet stays INVALID_HANDLE_VALUE, which
      // later calls test before using the now stale function pointers.
      Unload();
      return false;
    }
    return true;
  }

  bool EnumDeviceInterfaces(DWORD index, DWORD* lastError) override {
    // The API needs cbSize set on the record it fills; zeroing first also clears the previous
    // index's data.
    m_interface = {};
    m_interface.cbSize = sizeof m_interface;
    // Outside a live set the function pointers may belong to a freed module, so the call fails
    // here with ERROR_INVALID_HANDLE instead.
    if (m_hSet == INVALID_HANDLE_VALUE) return Fail(lastError, ERROR_INVALID_HANDLE);
    if (!m_enumDeviceInterfaces(m_hSet, nullptr, &kComPortInterface, index, &m_interface)) {
      *lastError = GetLastError();
      return false;
    }
    return true;
  }

  bool GetDeviceInterfaceDetail(BYTE* detail, DWORD size, DWORD* lastError) override {
    m_device = {};
    m_device.cbSize = sizeof m_device;
    if (m_hSet == INVALID_HANDLE_VALUE) return Fail(lastError, ERROR_INVALID_HANDLE);
    // The caller lays the record out as 32-bit Windows has it (cbSize 5); a 64-bit setup API
    // accepts only its own record size (8), so this build's size is what it is told.
    const DWORD cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (size < sizeof cbSize) return Fail(lastError, ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail, &cbSize, sizeof cbSize);
    // Also fills m_device with the device behind the interface, which every later property read
    // uses.
    if (!m_getDeviceInterfaceDetail(m_hSet, &m_interface, reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail),
                                    size, nullptr, &m_device)) {
      *lastError = GetLastError();
      return false;
    }
    return true;
  }

  bool GetDeviceRegistryProperty(DeviceProperty property, BYTE* buffer, DWORD size) override {
    if (m_hSet == INVALID_HANDLE_VALUE) return false;
    // FriendlyName, and any property not listed below, reads SPDRP_FRIENDLYNAME.
    DWORD code = SPDRP_FRIENDLYNAME;
    if (property == DeviceProperty::DeviceDesc) code = SPDRP_DEVICEDESC;
    if (property == DeviceProperty::LocationInformation) code = SPDRP_LOCATION_INFORMATION;
    if (property == DeviceProperty::HardwareId) code = SPDRP_HARDWAREID;
    if (property == DeviceProperty::Manufacturer) code = SPDRP_MFG;
    if (property == DeviceProperty::Service) code = SPDRP_SERVICE;
    // Neither the type nor the needed size is asked for; a value larger than size makes the call
    // fail, so the caller sees false.
    return m_getDeviceRegistryProperty(m_hSet, &m_device, code, nullptr, buffer, size, nullptr) != FALSE;
  }

  bool GetDeviceInstanceId(char* buffer, DWORD size) override {
    if (m_hSet == INVALID_HANDLE_VALUE || m_getDeviceInstanceId == nullptr) return false;
    return m_getDeviceInstanceId(m_hSet, &m_device, buffer, size, nullptr) != FALSE;
  }

  bool GetDeviceParameter(const char* name, DWORD* type, BYTE* buffer, DWORD* size) override {
    if (m_hSet == INVALID_HANDLE_VALUE || m_openDevRegKey == nullptr) return false;
    // DIREG_DEV with DICS_FLAG_GLOBAL opens the device's hardware key, where PortName and
    // LatencyTimer are read from.
    HKEY hKey = m_openDevRegKey(m_hSet, &m_device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (hKey == INVALID_HANDLE_VALUE || hKey == nullptr) return false;
    // On success *type is set and *size becomes the number of bytes stored, which the enumerator
    // uses to bound PortName.
    const LONG result = RegQueryValueExA(hKey, name, nullptr, type, buffer, size);
    RegCloseKey(hKey);
    return result == ERROR_SUCCESS;
  }

  void DestroyDeviceInfoList() override {
    // Only a live set is destroyed, so the first GetClassDevs, before any module was loaded, never
    // calls through a null pointer.
    if (m_hSet != INVALID_HANDLE_VALUE) m_destroyDeviceInfoList(m_hSet);
    m_hSet = INVALID_HANDLE_VALUE;
    Unload();
  }

 private:
  static bool Fail(DWORD* lastError, DWORD code) {
    *lastError = code;
    return false;
  }

  // From the system directory by its full path, so a setupapi.dll planted next to the image
  // file or in the working directory is never the one loaded.
  bool Load(DWORD* lastError) {
    char directory[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(directory, MAX_PATH);
    std::string path = "setupapi.dll";
    // GetSystemDirectoryA returns 0 on failure and the needed size when MAX_PATH is too small; in
    // both cases the bare module name is used.
    if (length > 0 && length < MAX_PATH) path = std::string(directory, length) + "\\setupapi.dll";
    m_hModule = LoadLibraryA(path.c_str());
    if (m_hModule == nullptr) {
      *lastError = GetLastError();
      return false;
    }
    if (!Resolve(m_hModule, "SetupDiGetClassDevsA", &m_getClassDevs) ||
        !Resolve(m_hModule, "SetupDiEnumDeviceInterfaces", &m_enumDeviceInterfaces) ||
        !Resolve(m_hModule, "SetupDiGetDeviceInterfaceDetailA", &m_getDeviceInterfaceDetail) ||
        !Resolve(m_hModule, "SetupDiGetDeviceRegistryPropertyA", &m_getDeviceRegistryProperty) ||
        !Resolve(m_hModule, "SetupDiDestroyDeviceInfoList", &m_destroyDeviceInfoList)) {
      *lastError = GetLastError();
      Unload();
      return false;
    }
    // The port's details are a bonus: a setup API without them still lists the ports.
    Resolve(m_hModule, "SetupDiGetDeviceInstanceIdA", &m_getDeviceInstanceId);
    Resolve(m_hModule, "SetupDiOpenDevRegKey", &m_openDevRegKey);
    return true;
  }

  void Unload() {
    if (m_hModule != nullptr) FreeLibrary(m_hModule);
    m_hModule = nullptr;
  }

  HMODULE m_hModule = nullptr;
  GetClassDevsFn m_getClassDevs = nullptr;
  EnumDeviceInterfacesFn m_enumDeviceInterfaces = nullptr;
  GetDeviceInterfaceDetailFn m_getDeviceInterfaceDetail = nullptr;
  GetDeviceRegistryPropertyFn m_getDeviceRegistryProperty = nullptr;
  DestroyDeviceInfoListFn m_destroyDeviceInfoList = nullptr;
  GetDeviceInstanceIdFn m_getDeviceInstanceId = nullptr;
  OpenDevRegKeyFn m_openDevRegKey = nullptr;
  HDEVINFO m_hSet = INVALID_HANDLE_VALUE;
  SP_DEVICE_INTERFACE_DATA m_interface = {};
  SP_DEVINFO_DATA m_device = {};
};

}  // namespace

SetupApi& RealSetupApi() {
  // One instance for the program, built on first use; its destructor frees the module if it is
  // still loaded.
  static Win32SetupApi setupApi;
  return setupApi;
}

}  // namespace ports
