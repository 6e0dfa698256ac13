// The one-line JSON summary a run ends with, for scripts, tests and benchmarks to read.
#pragma once
#include <cstdint>
#include <string>

#include "session.h"

namespace boxsim {

struct RunFacts {
  std::string fault;
  uint64_t image_bytes = 0;
  uint32_t baud = 0;
  uint64_t wire_bytes_to_host = 0;
  uint64_t wire_bytes_from_host = 0;
  uint32_t box = 0;  // with several boxes or runs: which box (from 1) and which of its runs; 0: not shown
  uint32_t run = 0;
  double adapter_held_ms = 0;  // time the adapter's latency timer held the box's frames
  std::string boot_fault;      // empty: the box prints nothing after DONE (no boot fields shown)
};

std::string JsonReport(const Outcome& outcome, const RunFacts& facts);
std::string JsonString(const std::string& text);

}  // namespace boxsim
