#include "plan.h"

#include <algorithm>
#include <cstdio>

#include "faults.h"
#include "options.h"
#include "wire.h"

namespace boxsim {

uint64_t Random::Next() {
  // splitmix64
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::vector<Piece> CutPieces(uint64_t size, const Options& options, uint32_t chunk) {
  std::vector<Piece> pieces;
  if (!options.random_chunks) {
    for (uint64_t at = 0; at < size; at += chunk)
      pieces.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(std::min<uint64_t>(chunk, size - at))});
    return pieces;
  }
  Random random(options.seed);
  for (uint64_t at = 0; at < size;) {
    const uint64_t most = std::min<uint64_t>(options.max_chunk, size - at);
    const uint64_t length = 1 + random.Below(most);
    pieces.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(length)});
    at += length;
  }
  for (size_t i = pieces.size(); i > 1; --i) std::swap(pieces[i - 1], pieces[random.Below(i)]);
  return pieces;
}

std::vector<Step> MakePlan(uint64_t image_size, const Options& options, const Fault& fault) {
  const uint32_t chunk = fault.piece_length ? fault.piece_length : options.chunk;
  std::vector<Step> steps;
  Step hello;
  hello.send = Send::Hello;
  hello.expect = Expect::Reply;
  steps.push_back(hello);
  // An empty image is read with no request at all: hello, then DONE.
  for (const Piece& piece : CutPieces(image_size, options, chunk)) {
    Step read;
    read.send = Send::Read;
    read.piece = piece;
    read.expect = Expect::Reply;
    steps.push_back(read);
  }
  Step done;
  done.send = Send::Done;
  // The host answers DONE with nothing and ends; waiting for it to close also keeps the line open
  // until it has read the frame (closing a pseudo-terminal's master drops what the host has not read).
  done.expect = Expect::HostEnds;
  done.wait_ms = options.reply_timeout_ms;
  steps.push_back(done);
  if (fault.reshape) fault.reshape(steps, PlanShape{image_size, chunk, options.reply_timeout_ms});
  if (!options.pause_file.empty()) {
    // Two pauses, before the reads a third and two thirds of the way: a box that stops asking for
    // a while and then asks again, twice.
    std::vector<size_t> reads;
    for (size_t i = 0; i < steps.size(); ++i)
      if (steps[i].send == Send::Read) reads.push_back(i);
    Step pause;
    pause.expect = Expect::Resume;
    pause.wait_ms = kPauseMs;
    if (reads.size() >= 3) {
      // The later one first, so that the earlier index still holds.
      steps.insert(steps.begin() + static_cast<long>(reads[reads.size() * 2 / 3]), pause);
      steps.insert(steps.begin() + static_cast<long>(reads[reads.size() / 3]), pause);
    }
  }
  return steps;
}

std::string Describe(const Step& step, int tag) {
  char text[160];
  switch (step.send) {
    case Send::Hello:
      std::snprintf(text, sizeof text, "hello (tag 0x%02X)", tag);
      break;
    case Send::Read: {
      static const char* const kHow[] = {"", " with a wrong sum", " with a broken sync", " cut short",
                                         " with a 2-byte payload"};
      std::snprintf(text, sizeof text, "read of %u bytes at offset %u%s (tag 0x%02X)", step.piece.length,
                    step.piece.offset, kHow[static_cast<int>(step.mangle)], tag);
      break;
    }
    case Send::Unknown:
      std::snprintf(text, sizeof text, "frame with command %u (tag 0x%02X)", unsigned{kUnknown}, tag);
      break;
    case Send::Done:
      std::snprintf(text, sizeof text, "DONE (tag 0x%02X)", tag);
      break;
    case Send::Nothing:
      std::snprintf(text, sizeof text, "silence");
      break;
  }
  return text;
}

}  // namespace boxsim
