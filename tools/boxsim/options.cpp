/*
 * Turns the command line into an Options record and checks it, so that a bad call ends with one
 * readable message. ParseOptions walks the arguments once: the boot loader's options go first to
 * ParseBootOption, then come the bare switches, and every remaining option takes exactly one
 * value, checked as it is read. Checks that involve several options run only after the whole line
 * is read, so the order of the options does not matter. FaultOfBox settles which fault each box
 * plays, and UsageText builds the help text from the same fault list that validates --fault.
 */
#include "options.h"

#include <algorithm>
#include <iterator>
#include <cstring>

#include "faults.h"

namespace boxsim {
namespace {

// Accepts plain decimal digits only: "12x", "-1", "" and overflow are refused rather than half-read.
bool ParseNumber(const char* text, uint64_t low, uint64_t high, uint64_t& value) {
  // An empty value is refused here, because the loop below would otherwise accept it as 0.
  if (*text == '\0') return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const auto digit = static_cast<uint64_t>(*p - '0');
    // This guard makes sure v * 10 + digit stays within UINT64_MAX. For example, with v =
    // 1844674407370955161 a final 5 gives exactly UINT64_MAX and is accepted, while a final 6
    // would wrap and is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // On any refusal `value` is left untouched, so the caller's default survives.
  if (v < low || v > high) return false;
  value = v;
  return true;
}

// Builds the message shown for an out-of-range or malformed number, naming the allowed bounds.
std::string Range(const char* name, uint64_t low, uint64_t high) {
  return std::string(name) + " wants a whole number from " + std::to_string(low) + " to " +
         std::to_string(high);
}

}  // namespace

// Starts at 1 to skip the program name. Scalar options given twice keep their last value. Repeated
// --box-fault values are all kept.
std::string ParseOptions(int argc, const char* const* argv, Options& out) {
  // Both chunk options have defaults (2048 and 4096), so their values cannot show whether the user
  // gave them. These flags record that for the exclusion checks after the loop.
  bool chunk_given = false, max_chunk_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto flag = [&](const char* name) { return arg == name; };
    bool boot_value = false;
    std::string boot_error;
    // The next argument (or null when there is none) is offered as a possible value. When
    // boot_value comes back set, that argument is skipped so it is not read as an option. A
    // non-empty boot_error ends parsing at once.
    if (ParseBootOption(arg, i + 1 < argc ? argv[i + 1] : nullptr, out.boot, &boot_value, &boot_error)) {
      if (!boot_error.empty()) return boot_error;
      if (boot_value) ++i;
      continue;
    }
    if (flag("--quiet")) {
      out.quiet = true;
      continue;
    }
    if (flag("--first-run-faults")) {
      out.first_run_faults = true;
      continue;
    }
    if (flag("--random-chunks")) {
      out.random_chunks = true;
      continue;
    }
    if (flag("--help") || flag("-h")) {
      out.help = true;
      continue;
    }
    // Every other option takes one value.
    struct Numeric {
      const char* name;
      uint64_t low, high;
      void (*store)(Options&, uint64_t);
    };
    static const Numeric numerics[] = {
        {"--baud", 0, 100'000'000, [](Options& o, uint64_t v) { o.baud = uint32_t(v); }},
        {"--chunk", 1, 65535, [](Options& o, uint64_t v) { o.chunk = uint32_t(v); }},
        {"--max-chunk", 1, 65535, [](Options& o, uint64_t v) { o.max_chunk = uint32_t(v); }},
        {"--seed", 0, UINT64_MAX, [](Options& o, uint64_t v) { o.seed = v; }},
        {"--reply-timeout-ms", 1, 3'600'000, 
         [](Options& o, uint64_t v) { o.reply_timeout_ms = uint32_t(v); }},
        {"--start-timeout-ms", 0, 86'400'000, 
         [](Options& o, uint64_t v) { o.start_timeout_ms = uint32_t(v); }},
        {"--boxes", 1, kMaxBoxes, [](Options& o, uint64_t v) { o.boxes = uint32_t(v); }},
        {"--runs", 1, 1'000'000, [](Options& o, uint64_t v) { o.runs = uint32_t(v); }},
        // A USB adapter's latency timer takes 1..255 ms.
        {"--adapter-latency-ms", 0, 255, [](Options& o, uint64_t v) { o.adapter_latency_ms = uint32_t(v); }},
    };
    // An unknown option is refused here, before the argument after it is taken as a value.
    const bool takes_value = flag("--image") || flag("--device") || flag("--switch-dir") || flag("--pause-file") || flag("--fault") || flag("--box-fault") ||
                             std::any_of(std::begin(numerics), std::end(numerics),
                                         [&](const Numeric& n) { return arg == n.name; });
    if (!takes_value) return "unknown option '" + arg + "'";
    if (i + 1 >= argc) return arg + " needs a value";
    // Consumes the value, so the loop continues after it.
    const char* value = argv[++i];
    if (flag("--image")) {
      // An empty --image value is accepted here, but the required-image check below still refuses
      // it.
      out.image_path = value;
    } else if (flag("--device")) {
      if (*value == '\0') return "--device needs a path";
      out.device = value;
    } else if (flag("--switch-dir")) {
      if (*value == '\0') return "--switch-dir needs a folder";
      out.switch_dir = value;
    } else if (flag("--pause-file")) {
      if (*value == '\0') return "--pause-file needs a path";
      out.pause_file = value;
    } else if (flag("--fault")) {
      if (!FindFault(value)) return "unknown fault '" + std::string(value) + "' (see --help for the list)";
      out.fault = value;
    } else if (flag("--box-fault")) {
      const std::string text = value;
      const size_t colon = text.find(':');
      uint64_t box = 0;
      // The number is taken from the text before the first colon, and the name is everything after
      // it. So "3:" yields an empty name, which FindFault must then accept or refuse.
      if (colon == std::string::npos || !ParseNumber(text.substr(0, colon).c_str(), 1, kMaxBoxes, box))
        return "--box-fault wants BOX:NAME, BOX a box number from 1 to " + std::to_string(kMaxBoxes);
      const std::string name = text.substr(colon + 1);
      if (!FindFault(name)) return "unknown fault '" + name + "' (see --help for the list)";
      out.box_faults.emplace_back(static_cast<uint32_t>(box), name);
    } else {
      // Exactly one entry matches, because takes_value already confirmed the flag is in the table.
      for (const Numeric& n : numerics) {
        if (arg != n.name) continue;
        uint64_t v = 0;
        if (!ParseNumber(value, n.low, n.high, v)) return Range(n.name, n.low, n.high);
        // Values 1 to 9 are refused because they would pace the line at less than one byte per
        // second.
        if (arg == "--baud" && v != 0 && v < 10) return "--baud wants 0 (unpaced) or at least 10";
        n.store(out, v);
        if (arg == "--chunk") chunk_given = true;
        if (arg == "--max-chunk") max_chunk_given = true;
      }
    }
  }
  // --help skips every later check, including the required --image.
  if (out.help) return {};
  if (out.image_path.empty()) return "--image FILE is required";
  if (out.random_chunks && chunk_given) return "--chunk and --random-chunks exclude each other";
  if (!out.random_chunks && max_chunk_given) return "--max-chunk only goes with --random-chunks";
  // A single given device cannot be shared by several boxes, since each box needs its own line.
  if (!out.device.empty() && out.boxes > 1) return "--boxes needs pseudo-terminals of our own; drop --device";
  // Box numbers are checked only here, once the final --boxes is known. For example, --box-fault
  // 5:x with --boxes 4 is refused whatever the order of the two options.
  for (const auto& [box, name] : out.box_faults)
    if (box > out.boxes) return "--box-fault names box " + std::to_string(box) + " of " + std::to_string(out.boxes);
  for (const auto& [box, name] : out.boot.box_faults)
    if (box > out.boxes)
      return "--box-boot-fault names box " + std::to_string(box) + " of " + std::to_string(out.boxes);
  // MakePlan prefers a fault's own piece_length over options.chunk. A chunk option would then be
  // silently ignored, so the combination is refused for each box.
  for (uint32_t box = 1; box <= out.boxes; ++box) {
    const std::string& name = FaultOfBox(out, box);
    if (FindFault(name)->piece_length != 0 && (chunk_given || out.random_chunks))
      return "--fault " + name + " sets the piece length itself; drop --chunk/--random-chunks";
  }
  return {};
}

// If several entries name the same box, the first one wins. For example, "--box-fault 2:a
// --box-fault 2:b" makes box 2 play a. Boxes with no entry get --fault.
const std::string& FaultOfBox(const Options& options, uint32_t box) {
  for (const auto& [which, name] : options.box_faults)
    if (which == box) return name;
  return options.fault;
}

std::string UsageText() {
  std::string text =
      "usage: boxsim --image FILE [--device PATH] [--baud N]\n"
      "              [--chunk N | --random-chunks [--max-chunk N] [--seed N]]\n"
      "              [--fault NAME] [--reply-timeout-ms N] [--start-timeout-ms N] [--adapter-latency-ms N] [--quiet]\n"
      "              [--boxes N] [--box-fault BOX:NAME] [--runs N] [--switch-dir DIR] [--first-run-faults]\n"
      "              [--pause-file FILE]\n"
      "              [--boot | --boot-log FILE] [--boot-fault NAME] [--box-boot-fault BOX:NAME] [--boot-delay-ms N]\n"
      "Plays a set-top box's boot loader: waits for the host's wake-up burst, says hello, reads the\n"
      "whole image piece by piece, checks every reply against FILE and says it is done.\n"
      "First stdout line: PORT <path of the line the host opens>; last: one JSON summary.\n"
      "Exit 0 when every check held, 1 when not, 2 on a bad command line, image or device.\n"
      "An empty image is read with no request at all: hello, then DONE.\n"
      "  --device PATH         use this serial device instead of a new pseudo-terminal\n"
      "  --baud N              pace both directions at N/10 bytes per second (default 0: unpaced)\n"
      "  --chunk N             piece length, 1..65535 (default 2048)\n"
      "  --random-chunks       pieces of random length 1..--max-chunk (default 4096), random order\n"
      "  --seed N              seed of the random pieces and of the noise fault's bytes (default 1)\n"
      "  --reply-timeout-ms N  wait for each reply, on top of its line time at --baud (default 3000)\n"
      "  --start-timeout-ms N  wait for the wake-up burst (default 0: forever)\n"
      "  --adapter-latency-ms N  hold the box's bytes as a USB adapter with an N ms latency timer does\n"
      "                        (full 62-byte packets pass, a partial one waits for the timer; default 0)\n"
      "  --quiet               no progress on stderr\n"
      "  --boxes N             serve N boxes at once (1.." + std::to_string(kMaxBoxes) +
      "), each on its own pseudo-terminal: one\n"
      "                        PORT line each, in box order, and one JSON summary per run with its\n"
      "                        \"box\" and \"run\" numbers, in the order the runs end\n"
      "  --box-fault BOX:NAME  box BOX (from 1) plays fault NAME; the others play --fault\n"
      "  --runs N              after each run the box is reset and waits for the next wake-up burst,\n"
      "                        N runs in all (default 1); exit 0 only when every run of every box held\n"
      "  --switch-dir DIR      a switched supply: box N stays dark (drops what it is sent) until the\n"
      "                        file DIR/box-N is made; then it boots and speaks at once, without a\n"
      "                        wake-up burst. For its next run it must be switched off and on again:\n"
      "                        the file removed and made anew (or touched). --start-timeout-ms\n"
      "                        bounds the dark wait\n"
      "  --first-run-faults    each box plays its fault on its first run only, and plain runs after\n"
      "  --pause-file FILE     mid-transfer, after a third and after two thirds of the reads, the box\n"
      "                        falls quiet until FILE is there, removes it and asks on (at most 60 s\n"
      "                        each); the host must send nothing meanwhile and keep the line open\n"
      "faults (--fault NAME):\n";
  // Each fault gets one help line, indented two columns and followed by what the fault expects of
  // the host.
  for (const Fault& f : AllFaults()) {
    text += "  ";
    text += f.name;
    // Pads names to a 16-column field so the descriptions line up, and gives longer names a single
    // space. For example, a 4-letter name is followed by 12 spaces.
    text.append(f.name && std::strlen(f.name) < 16 ? 16 - std::strlen(f.name) : 1, ' ');
    text += f.expects;
    text += '\n';
  }
  // The boot options' help comes last, after the fault list.
  return text + BootUsageText();
}

}  // namespace boxsim
