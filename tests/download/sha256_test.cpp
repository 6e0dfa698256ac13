#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "download/sha256.h"
#include "support/temp_dir.h"

// Published test vectors, plus lengths around the padding's edges (55, 56, 63, 64 bytes), fed
// whole and in uneven pieces, by each engine (the processor's SHA instructions, where it has
// them, and the portable code).
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (Sha256::Engine engine : {Sha256::Engine::Best, Sha256::Engine::Portable}) {
    SCOPED_TRACE(engine == Sha256::Engine::Best && Sha256::HardwareAvailable() ? "SHA instructions" : "portable");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message.size());
      Sha256 whole(engine);
      whole.Update(c.message.data(), c.message.size());
      EXPECT_EQ(whole.HexDigest(), c.digest);
      Sha256 pieces(engine);
      for (size_t at = 0, step = 1; at < c.message.size(); at += step, step = step * 3 % 101 + 1)
        pieces.Update(c.message.data() + at, std::min(step, c.message.size() - at));
      EXPECT_EQ(pieces.HexDigest(), c.digest);
    }
  }
}

// Every byte value in every position of the schedule, over many blocks at once: the two engines
// agree (a slip in one lane of the instructions' message schedule shows only on such input).
TEST(Sha256, EnginesAgreeOnVariedBytes) {
  std::string message(1 << 20, '\0');
  uint32_t state = 12345;
  for (char& c : message) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  for (size_t length : {size_t{0}, size_t{1}, size_t{64}, size_t{65}, size_t{1000}, message.size()}) {
    Sha256 best, portable(Sha256::Engine::Portable);
    best.Update(message.data(), length);
    portable.Update(message.data(), length);
    EXPECT_EQ(best.HexDigest(), portable.HexDigest()) << length;
  }
}
