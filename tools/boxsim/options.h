// The simulator's command line: what it reads and its checks, so that a bad call ends with a clear message.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "boot.h"

namespace boxsim {

// Boxes served at once: enough for the largest production line we measure, each a thread and a
// pseudo-terminal of its own.
constexpr uint32_t kMaxBoxes = 128;

struct Options {
  std::string image_path;
  std::string device;            // empty: open a pseudo-terminal of our own
  uint32_t baud = 0;             // 0: unpaced
  uint32_t chunk = 2048;         // fixed piece length
  bool random_chunks = false;
  uint32_t max_chunk = 4096;     // longest random piece
  uint64_t seed = 1;
  std::string fault = "none";
  uint32_t reply_timeout_ms = 3000;
  uint32_t start_timeout_ms = 0;  // 0: wait for the wake-up burst forever
  uint32_t adapter_latency_ms = 0;  // 0: the box's bytes reach the host at once
  bool quiet = false;
  bool help = false;
  uint32_t boxes = 1;  // boxes served at once, each on a line of its own
  uint32_t runs = 1;   // each box is reset and asks again until it has run this often
  // A fault for one box only (1-based box number, fault name); the others play --fault.
  std::vector<std::pair<uint32_t, std::string>> box_faults;
  BootOptions boot;  // what the box prints after DONE
  // A switched supply: box N is dark until DIR/box-N is made (anew), and boots only then.
  std::string switch_dir;
  bool first_run_faults = false;  // faults on each box's first run only, so that a retry holds
  // Mid-transfer the box falls quiet twice, each time until this file is there (it removes it).
  std::string pause_file;
};

// The fault box `box` (1-based) plays.
const std::string& FaultOfBox(const Options& options, uint32_t box);

// Fills `out` from the arguments. Returns an empty string when they are fine, else what is wrong.
std::string ParseOptions(int argc, const char* const* argv, Options& out);
// The usage text, with the fault names and what each expects of the host.
std::string UsageText();

}  // namespace boxsim
