// Puts one COM port into the device database through the setup API, the way a driver
// installation would, so the setup-API way of discovery has something to find under Wine:
//   seedport <COMn> <friendly name> <device description> [<location information>] [options]
// Options, for a port as Windows 10 registers a USB serial adapter:
//   --instance ID      the device's instance id ("FTDIBUS\VID_0403+PID_6001+A50285BIA\0000");
//                      without it the id is made up below ROOT\PORTS
//   --hardware-id ID   its first hardware id ("FTDIBUS\COMPORT&VID_0403&PID_6001")
//   --mfg TEXT         its manufacturer (FTDI)
//   --service NAME     its driver service (FTSER2K)
//   --latency MS       the FTDI driver's LatencyTimer in the device's parameters
// Prints the new interface's device path. Wine only reports an interface as present once its
// Control\Linked value is 1, which the seeding sets. The path opens nothing by itself; under
// Wine a symbolic link named after it in $WINEPREFIX/dosdevices (the path without its "\\?\")
// that points at a terminal makes it open that terminal. (DefineDosDeviceA would be the Windows
// way, but Wine 8 spins in it for such names.) A port named after a COM port Wine maps opens
// through that mapping by its COM name.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// GUID_DEVCLASS_PORTS and GUID_DEVINTERFACE_COMPORT
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const char kComPortInterfaceText[] = "{86E0D1E0-8089-11D0-9CE4-08003E301F73}";

int Fail(const char* what, DWORD error) {
  std::fprintf(stderr, "seedport: %s failed (error %lu)\n", what, static_cast<unsigned long>(error));
  return 1;
}

bool SetText(HDEVINFO hSet, SP_DEVINFO_DATA* device, DWORD property, const char* text) {
  return SetupDiSetDeviceRegistryPropertyA(hSet, device, property, reinterpret_cast<const BYTE*>(text),
                                           static_cast<DWORD>(std::strlen(text) + 1)) != FALSE;
}

// The interface's own key holds Control\Linked: DeviceClasses\{class}\##?#<path>\#\Control.
std::string ControlKeyPath(const std::string& devicePath) {
  std::string name = devicePath;
  if (name.size() > 3) name[0] = name[1] = name[3] = '#';
  return std::string("SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\") + kComPortInterfaceText + "\\" + name +
         "\\#\\Control";
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: seedport <COMn> <friendly name> <device description> [<location>] [--instance ID] "
      "[--hardware-id ID] [--mfg TEXT] [--service NAME] [--latency MS]\n";
  std::vector<const char*> plain;
  const char* instance = nullptr;
  const char* hardwareId = nullptr;
  const char* mfg = nullptr;
  const char* service = nullptr;
  long latency = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--instance" && hasValue) instance = argv[++i];
    else if (arg == "--hardware-id" && hasValue) hardwareId = argv[++i];
    else if (arg == "--mfg" && hasValue) mfg = argv[++i];
    else if (arg == "--service" && hasValue) service = argv[++i];
    else if (arg == "--latency" && hasValue) latency = std::strtol(argv[++i], nullptr, 10);
    else if (arg.rfind("--", 0) == 0) {
      std::fputs(usage, stderr);
      return 2;
    } else plain.push_back(argv[i]);
  }
  if (plain.size() < 3) {
    std::fputs(usage, stderr);
    return 2;
  }
  const char* portName = plain[0];
  const char* friendlyName = plain[1];
  const char* deviceDesc = plain[2];
  const char* location = plain.size() > 3 ? plain[3] : nullptr;

  HDEVINFO hSet = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
  if (hSet == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDeviceInfoList", GetLastError());

  SP_DEVINFO_DATA device = {};
  device.cbSize = sizeof device;
  if (!SetupDiCreateDeviceInfoA(hSet, instance ? instance : "PORTS", &kPortsClass, deviceDesc, nullptr,
                                instance ? 0 : DICD_GENERATE_ID, &device)) {
    return Fail("SetupDiCreateDeviceInfoA", GetLastError());
  }
  if (!SetText(hSet, &device, SPDRP_FRIENDLYNAME, friendlyName)) return Fail("FRIENDLYNAME", GetLastError());
  if (!SetText(hSet, &device, SPDRP_DEVICEDESC, deviceDesc)) return Fail("DEVICEDESC", GetLastError());
  if (location != nullptr && !SetText(hSet, &device, SPDRP_LOCATION_INFORMATION, location)) {
    return Fail("LOCATION_INFORMATION", GetLastError());
  }
  if (hardwareId != nullptr) {
    // A list of texts: this one, then the empty text that ends the list.
    std::string ids = std::string(hardwareId) + '\0';
    if (!SetupDiSetDeviceRegistryPropertyA(hSet, &device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids.c_str()),
                                           static_cast<DWORD>(ids.size() + 1))) {
      return Fail("HARDWAREID", GetLastError());
    }
  }
  if (mfg != nullptr && !SetText(hSet, &device, SPDRP_MFG, mfg)) return Fail("MFG", GetLastError());
  if (service != nullptr && !SetText(hSet, &device, SPDRP_SERVICE, service)) return Fail("SERVICE", GetLastError());
  if (!SetupDiRegisterDeviceInfo(hSet, &device, 0, nullptr, nullptr, nullptr)) {
    return Fail("SetupDiRegisterDeviceInfo", GetLastError());
  }

  // Real installations keep the port name in the device's parameters.
  HKEY hParameters = SetupDiCreateDevRegKeyA(hSet, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
  if (hParameters == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDevRegKeyA", GetLastError());
  RegSetValueExA(hParameters, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(portName),
                 static_cast<DWORD>(std::strlen(portName) + 1));
  if (latency >= 0) {
    const DWORD value = static_cast<DWORD>(latency);
    RegSetValueExA(hParameters, "LatencyTimer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  RegCloseKey(hParameters);

  SP_DEVICE_INTERFACE_DATA iface = {};
  iface.cbSize = sizeof iface;
  if (!SetupDiCreateDeviceInterfaceA(hSet, &device, &kComPortInterface, nullptr, 0, &iface)) {
    return Fail("SetupDiCreateDeviceInterfaceA", GetLastError());
  }
  union {
    SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
    char bytes[1024];
  } buffer = {};
  buffer.detail.cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(hSet, &iface, &buffer.detail, sizeof buffer, nullptr, nullptr)) {
    return Fail("SetupDiGetDeviceInterfaceDetailA", GetLastError());
  }
  const std::string devicePath = buffer.detail.DevicePath;

  HKEY hControl = nullptr;
  LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, ControlKeyPath(devicePath).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &hControl, nullptr);
  if (result != ERROR_SUCCESS) return Fail("creating the interface's Control key", static_cast<DWORD>(result));
  const DWORD linked = 1;
  result = RegSetValueExA(hControl, "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked), sizeof linked);
  RegCloseKey(hControl);
  if (result != ERROR_SUCCESS) return Fail("setting Control\\Linked", static_cast<DWORD>(result));

  SetupDiDestroyDeviceInfoList(hSet);
  std::printf("%s\n", devicePath.c_str());
  return 0;
}
