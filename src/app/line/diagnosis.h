// What the norq command and the line add around a transfer for diagnosis: the frame trace and
// the expected boot line.
#pragma once
#include <string>

#include "app/console/trace_output.h"
#include "station/box_words.h"

// Opens the trace at path ("-": standard error; empty: none); false with *error when it cannot
// be written. HarmfulOutputs has looked at it first.
bool OpenTrace(const std::string& path, TraceOutput& trace, std::string* error);

// Sets the matcher from the expected boot text or expression (one of them, or neither). Returns
// what is wrong with the expression (a usage error), or an empty string.
std::string PrepareBootMatcher(const std::string& text, const std::string& regex, BootMatcher& matcher);
