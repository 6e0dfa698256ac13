// The two texts the dialog keeps from one run to the next (last port, last file), under one
// key of the current user's registry. Every failure is silent: a setting is simply not kept.
#pragma once
#include <string>

#include "platform/registry.h"

// Below HKEY_CURRENT_USER.
inline constexpr char SETTINGS_KEY[] = "SOFTWARE\\HARVEL\\General";
inline constexpr char SETTING_PORT[] = "port";
inline constexpr char SETTING_FILE[] = "file";

// Reads both settings into the given fields, each left as it was when it cannot be read.
// When the key cannot be opened it is created (volatile, empty). TRUE when the key was there.
BOOL LoadSettings(std::string& strPort, std::string& strFile, platform::Registry& registry = platform::RealRegistry());

// Store one setting into an existing key; neither ever creates it. TRUE when it was stored.
BOOL SavePort(const std::string& strPort, platform::Registry& registry = platform::RealRegistry());
BOOL SaveFile(const std::string& strFile, platform::Registry& registry = platform::RealRegistry());
