// The name of a port that stays the same when its adapter is plugged in again (Linux:
// /dev/serial/by-id/...), for records that must say which adapter served a box.
#pragma once
#include <string>

#include "ports/serinfo.h"

// The port's first /dev/serial/by-id name (the one it was named by, when that is one); empty
// where there is none (no USB adapter, Windows).
std::string StablePortName(const SSerInfo& port);
