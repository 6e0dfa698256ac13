// GetVersionExA for the choice of the way of discovery.
#include <windows.h>

#include "ports/discovery_os.h"

namespace ports {
namespace {

class Win32OsVersion final : public OsVersionQuery {
 public:
  bool GetVersion(DWORD* majorVersion, DWORD* platformId, DWORD* lastError) override {
    OSVERSIONINFOA info = {};
    static_assert(sizeof info == 148, "OSVERSIONINFOA is 148 bytes on every version we run on");
    // GetVersionExA needs dwOSVersionInfoSize set to a size it knows; the plain record makes it
    // fill the version and platform fields only.
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) {
      *lastError = GetLastError();
      return false;
    }
    *majorVersion = info.dwMajorVersion;
    *platformId = info.dwPlatformId;
    return true;
  }
};

}  // namespace

OsVersionQuery& RealOsVersion() {
  static Win32OsVersion version;
  return version;
}

}  // namespace ports
