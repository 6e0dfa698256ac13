// What the norq command adds around a transfer for diagnosis: the frame trace (--trace) and the
// honest end report (bytes served, the image's SHA-256, ranges never asked for, --require-all).
#pragma once
#include <cstdio>
#include <string>

#include "station/box_words.h"
#include "app/cli/cli_options.h"
#include "app/console/trace_output.h"
#include "download/end_report.h"

// Opens the --trace the options name, if any; false with *error when it cannot be written.
// HarmfulOutputs has looked at it first.
bool OpenTrace(const CliOptions& options, TraceOutput& trace, std::string* error);

// Tells the end report on out: the summary unless quiet, warnings always.
void TellEndReport(const CliOptions& options, const EndReport& report, std::FILE* out);

// Sets the matcher from --expect-boot or --expect-boot-regex. Returns what is wrong with the
// expression (a usage error), or an empty string.
std::string PrepareBootMatcher(const CliOptions& options, BootMatcher& matcher);
