// One discovered serial port and the list the operator picks from.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

// What the system tells of the USB adapter behind a port, for naming a bench slot by its adapter
// or its hub socket; every text empty where it tells nothing.
struct SAdapterInfo {
  std::string strVendorId{};   // four lowercase hex digits, as Linux shows them ("0403")
  std::string strProductId{};
  std::string strSerial{};     // the adapter's own serial number
  std::string strLocation{};   // the hub socket: "Port_#0004.Hub_#0006"
  std::string strManufacturer{};
  std::string strDriver{};     // the port's driver (FTSER2K, usbser; ftdi_sio on Linux)
  int nLatencyTimerMs = -1;    // an FTDI adapter's latency timer; -1 where it is not known
};

// A plain record, copied and assigned member by member.
struct SSerInfo {
  std::string strDevicePath;    // what opens the port (\\.\COM3, a device-interface path, /dev/ttyUSB0)
  std::string strPortName;      // COM3, ttyUSB0; empty when the way of discovery does not know it
  std::string strFriendlyName;  // the text shown in the port box
  BOOL bUsbDevice = FALSE;      // TRUE when the port sits on USB
  std::string strDescription;   // a short description of the port
  SAdapterInfo adapter{};       // Windows 2000 and later: what the device database tells
};

// Ordered as found; nothing sorts it. It is filled once by EnumeratePorts and not changed
// afterwards: the dialog keeps the address of each entry as the item data of its port box line
// and hands that address to the serial link, so adding or removing entries later would leave
// those addresses dangling.
typedef std::vector<SSerInfo> PortList;
