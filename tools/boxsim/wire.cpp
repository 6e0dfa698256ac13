/*
 * Builds the box's frames and read-request payloads, and computes the modulo-256 sum that ends
 * each frame and that reply checks recompute.
 */
#include "wire.h"

namespace boxsim {

uint8_t FrameSum(const uint8_t* bytes, size_t count, uint8_t start) {
  // The sum is kept in an unsigned and truncated at the end; `start` lets a sum over the header
  // continue over payload pieces, e.g. 0xFF then 0x02 gives 0x01.
  unsigned sum = start;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<uint8_t>(sum);
}

std::vector<uint8_t> BuildFrame(uint8_t tag, uint8_t cmd, const uint8_t* payload, size_t length) {
  std::vector<uint8_t> frame(kSync.begin(), kSync.end());
  frame.reserve(kFrameOverhead + length);
  frame.push_back(tag);
  frame.push_back(cmd);
  frame.push_back(static_cast<uint8_t>(length >> 8));
  frame.push_back(static_cast<uint8_t>(length));
  frame.insert(frame.end(), payload, payload + length);
  // The sum skips the sync and covers only the header and payload.
  frame.push_back(FrameSum(frame.data() + kSync.size(), kHeaderBytes + length));
  return frame;
}

std::array<uint8_t, 6> ReadPayload(uint32_t offset, uint16_t length) {
  // Length comes before offset, e.g. offset 0x10 with length 0x200 gives 02 00 00 00 00 10.
  return {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
          static_cast<uint8_t>(offset >> 24), static_cast<uint8_t>(offset >> 16),
          static_cast<uint8_t>(offset >> 8),  static_cast<uint8_t>(offset)};
}

}  // namespace boxsim
