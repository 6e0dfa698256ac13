// The probe on Windows: an exclusive open for reading and writing, closed at once.
#include <windows.h>

#include "ports/discovery_os.h"

namespace ports {
namespace {

class Win32DeviceProbe final : public DeviceProbe {
 public:
  bool CanOpenExclusively(const std::string& devicePath) override {
    HANDLE hDevice = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    if (hDevice == INVALID_HANDLE_VALUE) return false;
    CloseHandle(hDevice);
    return true;
  }
};

}  // namespace

DeviceProbe& RealDeviceProbe() {
  static Win32DeviceProbe probe;
  return probe;
}

}  // namespace ports
