/*
 * Computes SHA-256 incrementally. Update gathers bytes into 64-byte blocks: whole blocks go
 * straight from the caller's memory to Blocks, and a partial block waits in m_buffer. HexDigest
 * pads the message, hashes the last one or two blocks and formats the eight state words as hex.
 * Blocks sends the rounds either to portable code or to the x86 SHA instructions. The constructor
 * fixes that choice from the requested engine and a processor check that runs once per process.
 * Both paths update the same eight-word state in place, and HexDigest comes after the last Update.
 */
#include "download/sha256.h"

#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Defined only for GCC-compatible compilers on x86; elsewhere only the portable rounds exist and
// HardwareAvailable is false.
#define NORQ_SHA_INSTRUCTIONS 1
#include <cpuid.h>
#include <immintrin.h>
#ifdef _WIN32
#include <windows.h>
#endif
#endif

namespace {

// One constant per round, added to that round's schedule word by both round functions.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Hashes blocks consecutive 64-byte blocks into state in place; with blocks 0 the state is
// unchanged.
void PortableBlocks(uint32_t state[8], const uint8_t* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t w[64];
    // Words are read big-endian: the bytes 01 02 03 04 give 0x01020304.
    for (int i = 0; i < 16; ++i)
      w[i] = (static_cast<uint32_t>(p[4 * i]) << 24) | (static_cast<uint32_t>(p[4 * i + 1]) << 16) |
             (static_cast<uint32_t>(p[4 * i + 2]) << 8) | static_cast<uint32_t>(p[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef NORQ_SHA_INSTRUCTIONS

// The rounds on the processor's SHA extensions: four rounds per two instructions, the message
// schedule four words at a time. The state is held as the instructions want it, ABEF and CDGH.
__attribute__((target("sha,sse4.1"))) void HardwareBlocks(uint32_t state[8], const uint8_t* p, size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; --blocks, p += 64) {
    // Kept so that the block's result can be added to the state it started from, as the portable
    // code does with state[0..7].
    const __m128i abefBefore = abef, cdghBefore = cdgh;
    __m128i w[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), byteSwap);
#pragma GCC unroll 16
    for (int r = 0; r < 16; ++r) {
      // w[r % 4] holds the words 4r..4r+3 of the schedule.
      __m128i k = _mm_add_epi32(w[r & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * r])));
      // Each call does two rounds with the low two words of k; the second call gets the other two
      // words moved down.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0E));
      // Rounds 0 to 11 build the schedule words 16 to 63; the last four rounds use words already
      // built.
      if (r < 12) {
        // Words 4r+16..4r+19 replace 4r..4r+3, which no later round needs.
        __m128i next = _mm_sha256msg1_epu32(w[r & 3], w[(r + 1) & 3]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(r + 3) & 3], w[(r + 2) & 3], 4));
        w[r & 3] = _mm_sha256msg2_epu32(next, w[(r + 3) & 3]);
      }
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  // Turns the ABEF/CDGH layout back into state[0..7] order, so the portable code could continue
  // from the same array.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe);
}

bool DetectHardware() {
#ifdef _WIN32
  // The processor may have the instructions while the system does not save their registers
  // (Windows 95 knows nothing of SSE): ask the system, where it can be asked at all.
  using IsFeaturePresent = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  auto isPresent = kernel ? reinterpret_cast<IsFeaturePresent>(
                                reinterpret_cast<void*>(GetProcAddress(kernel, "IsProcessorFeaturePresent")))
                          : nullptr;
  if (!isPresent || !isPresent(PF_XMMI_INSTRUCTIONS_AVAILABLE)) return false;
#endif
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Fails when the processor does not report that leaf; SSSE3 and SSE4.1 are checked because the
  // hardware path also uses their byte shuffle and blend.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (!ssse3 || !sse41) return false;
  // Leaf 7 reports the SHA extensions in bit 29 of EBX.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 29)) != 0;
}

#endif

}  // namespace

bool Sha256::HardwareAvailable() {
#ifdef NORQ_SHA_INSTRUCTIONS
  // The check runs once, on the first call; later calls and objects reuse the result.
  static const bool available = DetectHardware();
  return available;
#else
  return false;
#endif
}

Sha256::Sha256(Engine engine)
    : m_state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      m_hardware(engine == Engine::Best && HardwareAvailable()) {}

void Sha256::Blocks(const uint8_t* data, size_t blocks) {
#ifdef NORQ_SHA_INSTRUCTIONS
  if (m_hardware) {
    HardwareBlocks(m_state, data, blocks);
    return;
  }
#endif
  PortableBlocks(m_state, data, blocks);
}

void Sha256::Update(const void* data, size_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  m_length += count;
  // A zero count adds nothing to m_length and touches no state.
  if (count == 0) return;
  if (m_buffered > 0) {
    // With 60 bytes buffered and count 10, take is 4: the block fills and is hashed, and the
    // remaining 6 bytes are buffered below.
    const size_t take = count < 64 - m_buffered ? count : 64 - m_buffered;
    std::memcpy(m_buffer + m_buffered, p, take);
    m_buffered += take;
    p += take;
    count -= take;
    if (m_buffered < 64) return;
    Blocks(m_buffer, 1);
    m_buffered = 0;
  }
  // Whole blocks straight from the caller's bytes, without a copy.
  if (count >= 64) {
    Blocks(p, count / 64);
    p += count / 64 * 64;
    count %= 64;
  }
  if (count > 0) std::memcpy(m_buffer, p, count);
  m_buffered = count;
}

std::string Sha256::HexDigest() {
  // The bit count is taken before the padding's own Update adds to m_length.
  const uint64_t bits = m_length * 8;
  uint8_t tail[128] = {0x80};
  // With 10 bytes buffered, padded is 46: 0x80, 45 zero bytes and the 8-byte length fill one
  // block. With 60 bytes buffered, padded is 60 and 68 bytes complete two blocks.
  const size_t padded = m_buffered < 56 ? 56 - m_buffered : 120 - m_buffered;
  for (int i = 0; i < 8; ++i) tail[padded + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(tail, padded + 8);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Each word gives eight digits, high nibble first, for 64 in all.
  for (uint32_t word : m_state)
    for (int shift = 28; shift >= 0; shift -= 4) hex += kDigits[(word >> shift) & 15];
  return hex;
}

// Uses the Best engine.
std::string Sha256Hex(const void* data, size_t count) {
  Sha256 sha;
  sha.Update(data, count);
  return sha.HexDigest();
}
