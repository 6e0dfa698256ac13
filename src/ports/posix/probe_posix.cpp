// The probe on POSIX: can this device be opened with nobody else holding it?
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "ports/discovery_os.h"

namespace ports {
namespace {

class PosixDeviceProbe final : public DeviceProbe {
 public:
  bool CanOpenExclusively(const std::string& devicePath) override {
    // Non-blocking, so a port waiting for carrier does not hold discovery up; no controlling
    // terminal, so probing never changes who gets the terminal's signals.
    int fd;
    do {
      fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;  // absent, no permission, or held with TIOCEXCL (EBUSY)

    bool bFree = true;
#ifdef TIOCGEXCL
    // Root may open a terminal another program holds with TIOCEXCL; that one is taken all the
    // same. The probe only looks: setting TIOCEXCL itself would stay on the terminal for
    // whoever else has it open.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) bFree = false;
#endif
    // A program that holds the port with an advisory lock keeps it too.
    if (bFree && flock(fd, LOCK_EX | LOCK_NB) != 0) bFree = false;
    close(fd);
    return bFree;
  }
};

}  // namespace

DeviceProbe& RealDeviceProbe() {
  static PosixDeviceProbe probe;
  return probe;
}

}  // namespace ports
