// The registry script that registers and removes Norq's COM application identifier: the
// resource IDR_APPID_SCRIPT (type "REGISTRY") and the same bytes for native code.
#pragma once

#define IDR_APPID_SCRIPT 105

#ifndef RC_INVOKED
#include <string_view>

// The bytes of norq.rgs as built into the program.
std::string_view AppIdScript();
#endif
