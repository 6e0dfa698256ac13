// The machine's port discovery on POSIX systems: the Linux sysfs way, then the completion pass.
#include "ports/discovery.h"
#include "ports/linux_ports.h"

void EnumeratePorts(PortList& list, BOOL bProbe) {
  list = PortList();
  EnumeratePortsLinux(list, LinuxPortTreeFromEnvironment());
  CompletePortList(list, bProbe, ports::RealDeviceProbe());
}
