// Building the port list: the driver that picks a way of discovery and completes its entries.
// Every function here throws its error text as a std::string value on failure; the entries
// appended before the failure stay in the list and are not completed.
#pragma once
#include "ports/discovery_os.h"
#include "ports/serinfo.h"

// The ports of this machine: on Windows by the way that fits its version, elsewhere from sysfs
// (see ports/linux_ports.h). Empties the list first; with bProbe TRUE drops the ports that
// cannot be opened exclusively.
void EnumeratePorts(PortList& list, BOOL bProbe);

// The Windows driver on the given services: GetVersionExA picks the setup-API way (major
// version 5 or later), the NT way (NT family) or the Win9x way; then the completion pass.
void EnumeratePorts(PortList& list, BOOL bProbe, const ports::WindowsPortSources& os);

// The completion pass every way ends with. With bProbe TRUE an entry whose device cannot be
// opened exclusively is removed. Then an empty friendly name becomes the port name, and an
// empty description becomes the friendly name, cut before its first " (" when that is not at
// the start and the first ")" is the last character ("USB Serial Port (COM5)" -> "USB Serial Port").
void CompletePortList(PortList& list, BOOL bProbe, ports::DeviceProbe& probe);

// Windows 2000 and later: the present COM-port device interfaces, with friendly name, device
// description and "USB" location; devices lacking either text are skipped.
void EnumeratePortsSetupApi(PortList& list, ports::SetupApi& setupApi);
