// One discovered serial port, and the list the operator chooses from.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

struct SSerInfo {
  std::string strDevicePath;    // what opens the port
  std::string strPortName;      // such as COM3 or ttyUSB0; may be empty
  std::string strFriendlyName;  // what the operator sees
  BOOL bUsbDevice = FALSE;
  std::string strDescription;
};

// Filled once; the dialog then keeps addresses of its entries, so it must not change afterwards.
using PortList = std::vector<SSerInfo>;
