// The boot loader's wire format as the box sees it: sync, header, sum, command codes, wake-up burst.
// Written on its own, apart from the host's codec, so that the two check each other.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace boxsim {

constexpr std::array<uint8_t, 5> kSync = {0x48, 0x72, 0x56, 0x6C, 0x0D};
constexpr std::array<uint8_t, 10> kWakeupBurst = {0x0D, 0x01, 0x0D, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr size_t kHeaderBytes = 4;        // tag, cmd, len (big-endian)
constexpr size_t kFrameOverhead = 10;     // sync + header + sum
constexpr uint32_t kMaxPayload = 65535;

enum Command : uint8_t {
  kHello = 1,
  kHelloReply = 2,
  kUnknown = 3,  // a command the host does not handle
  kRead = 4,
  kReadReply = 5,
  kDone = 6,
};

// A whole frame: sync, tag, cmd, len, payload, sum.
std::vector<uint8_t> BuildFrame(uint8_t tag, uint8_t cmd, const uint8_t* payload, size_t length);
// The payload of a read request: length (16 bits) then offset (32 bits), both big-endian.
std::array<uint8_t, 6> ReadPayload(uint32_t offset, uint16_t length);
// Sum of the header and payload bytes, modulo 256.
uint8_t FrameSum(const uint8_t* bytes, size_t count, uint8_t start = 0);

}  // namespace boxsim
