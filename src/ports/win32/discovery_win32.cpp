// The machine's port discovery on Windows: the real services behind the Windows driver.
#include "ports/discovery.h"

void EnumeratePorts(PortList& list, BOOL bProbe) {
  const ports::WindowsPortSources os{ports::RealOsVersion(), ports::RealSetupApi(), platform::RealRegistry(),
                                     ports::RealDeviceProbe()};
  EnumeratePorts(list, bProbe, os);
}
