// The ways of discovery for systems older than Windows 2000: NT 4 gets a fixed COM1..COM16
// list, Windows 95/98/Me a walk of the hardware tree HKEY_LOCAL_MACHINE\Enum.
#pragma once
#include "platform/registry.h"
#include "ports/serinfo.h"

// Appends COM1..COM16 (\\.\COMn), whether or not they exist.
void EnumeratePortsNt(PortList& list);

// Walks Enum\<bus>\<device>\<instance>: the devices *PNP0500 and *PNP0501 on every bus and
// every device on the bus USBPORTS (whose ports are USB ones). Throws "Could not read from
// HKLM\Enum..." when a key cannot be opened, after closing every key it had opened.
void EnumeratePortsWin9x(PortList& list, platform::Registry& registry);

// The instances of one open device key: each with a PORTNAME value becomes an entry, merged
// over an earlier entry with the same port name (case-sensitive) or appended.
void ScanPortInstances(HKEY hDeviceKey, BOOL bUsbDevice, PortList& list, platform::Registry& registry);
