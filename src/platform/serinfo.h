// One discovered serial port and the list the operator picks from.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

// A plain record, copied and assigned member by member.
struct SSerInfo {
  std::string strDevicePath;    // what opens the port (\\.\COM3, a device-interface path, /dev/ttyUSB0)
  std::string strPortName;      // COM3, ttyUSB0; empty when the way of discovery does not know it
  std::string strFriendlyName;  // the text shown in the port box
  BOOL bUsbDevice = FALSE;      // TRUE when the port sits on USB
  std::string strDescription;   // a short description of the port
};

// Ordered as found; nothing sorts it. It is filled once by EnumeratePorts and not changed
// afterwards: the dialog keeps the address of each entry as the item data of its port box line
// and hands that address to the serial link, so adding or removing entries later would leave
// those addresses dangling.
typedef std::vector<SSerInfo> PortList;
