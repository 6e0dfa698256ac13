// What the box will do, step by step: the pieces it reads and the frames it sends, each with the
// host reaction it expects. Faults reshape this list; the session only carries it out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace boxsim {

struct Options;
struct Fault;

struct Piece {
  uint32_t offset = 0;
  uint32_t length = 0;  // at most 65535
};

enum class Send { Hello, Read, Unknown, Done, Nothing };
enum class Mangle { None, BadSum, BrokenSync, CutShort, ShortPayload };
enum class Expect {
  Reply,       // a reply with the request's tag, checked byte by byte
  Silence,     // no byte at all within wait_ms
  HostEnds,    // no byte within wait_ms; the host may close the line; the run ends here
  Nothing,     // nothing to check right away (a later step shows what the host made of it)
  HostGivesUp,  // the box stays quiet up to wait_ms; the host must send nothing; the run ends here
  Resume        // the box stays quiet until the pause file is there (at most wait_ms); the host must
                // send nothing and keep the line; then the box goes on
};

struct Step {
  Send send = Send::Nothing;
  Piece piece;
  Mangle mangle = Mangle::None;
  bool noise = false;  // garbage before the sync
  Expect expect = Expect::Nothing;
  uint32_t wait_ms = 0;
};

// A correct host answers within milliseconds; a window this long also covers the host's own
// 1000 ms wait for the body of a frame cut short.
constexpr uint32_t kSilenceMs = 1500;
// How long the `silent` fault waits for the host's watchdog (which fires after about 4.8 to 6.4 s).
constexpr uint32_t kGiveUpMs = 10000;
// How much longer the box waits after its boot log for the host to close the line: a little
// over a host's default boot timeout.
constexpr uint32_t kBootListenMs = 61000;
// The longest a pause (--pause-file) waits for its file.
constexpr uint32_t kPauseMs = 60000;

// Small, seedable and the same everywhere, so that a seed names one run.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  uint64_t Below(uint64_t bound) { return Next() % bound; }

 private:
  uint64_t state_;
};

// Pieces that cover [0, size) exactly once: fixed length `chunk`, or random lengths and order.
std::vector<Piece> CutPieces(uint64_t size, const Options& options, uint32_t chunk);
// The steps of a whole run for this image, options and fault.
std::vector<Step> MakePlan(uint64_t image_size, const Options& options, const Fault& fault);
// Text naming a step for messages, such as "read of 2048 bytes at offset 4096 (tag 0x05)".
std::string Describe(const Step& step, int tag);

}  // namespace boxsim
