#include "app/line/diagnosis.h"

bool OpenTrace(const CliOptions& options, TraceOutput& trace, std::string* error) {
  if (options.trace.empty()) return true;
  // The image, a port or a FIFO named as the trace was refused before this (HarmfulOutputs).
  if (!trace.Open(options.trace)) {
    *error = "cannot write the trace to " + options.trace;
    return false;
  }
  return true;
}

void TellEndReport(const CliOptions& options, const EndReport& report, std::FILE* out) {
  const EndReportWords words = DescribeEndReport(report);
  if (!options.quiet) std::fprintf(out, "norq: %s\n", words.summary.c_str());
  // Doubt about what the box got is told even to a quiet run: its exit code alone says success.
  for (const std::string& line : words.warnings) std::fprintf(out, "norq: %s\n", line.c_str());
}

std::string PrepareBootMatcher(const CliOptions& options, BootMatcher& matcher) {
  if (!options.expectBoot.empty()) matcher.SetText(options.expectBoot);
  std::string error;
  if (!options.expectBootRegex.empty() && !matcher.SetRegex(options.expectBootRegex, &error))
    return "--expect-boot-regex " + options.expectBootRegex + ": " + error;
  return {};
}
