// The port list as text lines for the command line's listing of ports.
#pragma once
#include <string>
#include <vector>

#include "ports/serinfo.h"

// One line per entry, columns aligned: device path, friendly name, description, "USB" or
// "not USB"; a text column that is empty on every line is left out. For an empty list the
// single line "no serial ports found".
std::vector<std::string> FormatPortList(const PortList& list);
