// SHA-256, so that the end of a transfer can name the image it served beyond doubt.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
 public:
  // Which code computes the rounds. The processor's own SHA instructions do an image about ten
  // times as fast as portable C++, where the processor has them; Portable is there so that both
  // can be checked on a machine that has them.
  enum class Engine { Best, Portable };

  explicit Sha256(Engine engine = Engine::Best);
  void Update(const void* data, size_t count);
  // The digest as 64 lower-case hex digits. The object is spent afterwards.
  std::string HexDigest();

  // Whether Best uses the processor's SHA instructions here.
  static bool HardwareAvailable();

 private:
  void Blocks(const uint8_t* data, size_t blocks);

  uint32_t m_state[8];
  uint8_t m_buffer[64];
  size_t m_buffered = 0;
  uint64_t m_length = 0;
  bool m_hardware;
};

// The hex digest of count bytes.
std::string Sha256Hex(const void* data, size_t count);
