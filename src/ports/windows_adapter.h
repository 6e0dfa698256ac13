// The USB adapter behind a Windows port, as its device's ids name it. Portable, so that every
// shape of id is tested everywhere.
#pragma once
#include <string>

#include "ports/serinfo.h"

// Vendor and product ids from the hardware id ("USB\VID_0403&PID_6001&REV_0600",
// "FTDIBUS\COMPORT&VID_0403&PID_6001"), else from the instance id; the serial number from the
// instance id ("USB\VID_2341&PID_0043\75735323", "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000").
// Leaves what the ids do not tell as it is.
void ReadAdapterIds(const std::string& hardwareId, const std::string& instanceId, SAdapterInfo* adapter);

// A hub socket as Windows words it: "Port_#0004.Hub_#0006".
bool IsHubLocation(const std::string& location);
