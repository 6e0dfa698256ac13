// A box played by the test itself over a real pty: it writes frames on the master and reads the
// host's bytes back, serving the dialog's user-interface loop meanwhile (the worker's calls wait
// for it).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "support/headless_host.h"
#include "support/pty.h"

using Bytes = std::vector<unsigned char>;

// Plays the box end of the serial link over a pty. MakeFrame and ReadPayload build the bytes a
// test sends, Send writes them to the master, and TakeRaw and TakeFrame collect the host's replies
// into m_in. Every wait goes through Pump, which drains the master and, between checks, lets the
// HeadlessHost serve the dialog loop for up to 10 ms, so the worker's calls are answered while the
// test waits. WireFrame holds one parsed reply, and sumOk records whether its checksum byte
// matched instead of rejecting the frame.
struct WireFrame {
  unsigned char tag = 0, cmd = 0;
  Bytes payload;
  bool sumOk = false;
};

// Layout: five sync bytes, tag, cmd, a big-endian 16-bit length, the payload, then one checksum
// byte. The checksum is the low byte of the sum from tag through payload, and sumDelta shifts it
// to forge a bad sum. For tag 1, cmd 2 and payload {1} the sum is 1+2+0+1+1 = 5.
inline Bytes MakeFrame(unsigned char tag, unsigned char cmd, const Bytes& payload, int sumDelta = 0) {
  Bytes f;
  f.reserve(10 + payload.size());
  for (unsigned char b : {0x48, 0x72, 0x56, 0x6C, 0x0D}) f.push_back(b);
  f.push_back(tag);
  f.push_back(cmd);
  f.push_back(static_cast<unsigned char>(payload.size() >> 8));
  f.push_back(static_cast<unsigned char>(payload.size() & 0xFF));
  for (unsigned char b : payload) f.push_back(b);
  unsigned sum = 0;
  for (size_t i = 5; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<unsigned char>(sum + sumDelta));
  return f;
}

// Six bytes: the length big-endian, then the offset big-endian. Length 0x0100 with offset 0x10
// gives 01 00 00 00 00 10.
inline Bytes ReadPayload(uint16_t length, uint32_t offset) {
  return {static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length),
          static_cast<unsigned char>(offset >> 24), static_cast<unsigned char>(offset >> 16),
          static_cast<unsigned char>(offset >> 8), static_cast<unsigned char>(offset)};
}

class BoxScript {
 public:
  BoxScript(PtyPair& pty, HeadlessHost& host) : m_pty(pty), m_host(host) {}

  void Send(const Bytes& bytes) { m_pty.Write(bytes); }

  // The host's raw bytes (the wake-up burst) or nothing within timeout.
  Bytes TakeRaw(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Pump([&] { return m_in.size() >= count; }, timeout);
    // After a timeout fewer than count bytes may be buffered, and only those are returned.
    size_t n = std::min(count, m_in.size());
    Bytes out(m_in.begin(), m_in.begin() + static_cast<long>(n));
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(n));
    return out;
  }

  // The next frame from the host, or nothing within timeout.
  std::optional<WireFrame> TakeFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::optional<WireFrame> frame;
    // Parse consumes bytes only when a whole frame is buffered, so a partial frame waits for the
    // next round.
    Pump([&] { return (frame = Parse()).has_value(); }, timeout);
    return frame;
  }

  // Keeps the dialog's loop served while waiting (e.g. for the worker to end).
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      ReadAvailable();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      // Serving returns early once the master has input, so replies are read without waiting out
      // the 10 ms.
      m_host.Serve([&] { return HasInput(); }, std::chrono::milliseconds(10));
    }
  }

 private:
  bool HasInput() const {
    pollfd p{m_pty.Master(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  void ReadAvailable() {
    while (HasInput()) {
      unsigned char buf[8192];
      ssize_t n = read(m_pty.Master(), buf, sizeof buf);
      if (n <= 0) return;
      m_in.insert(m_in.end(), buf, buf + n);
    }
  }
  std::optional<WireFrame> Parse() {
    static const unsigned char sync[5] = {0x48, 0x72, 0x56, 0x6C, 0x0D};
    // Ten bytes is a frame with an empty payload.
    if (m_in.size() < 10) return std::nullopt;
    for (int i = 0; i < 5; ++i) {
      if (m_in[static_cast<size_t>(i)] != sync[i]) {
        ADD_FAILURE() << "host sent a frame without its sync bytes";
        // The whole buffer is dropped rather than resynchronised, so later calls parse only bytes
        // that arrive afterwards.
        m_in.clear();
        return std::nullopt;
      }
    }
    size_t len = static_cast<size_t>(m_in[7]) << 8 | m_in[8];
    if (m_in.size() < 10 + len) return std::nullopt;
    WireFrame f;
    f.tag = m_in[5];
    f.cmd = m_in[6];
    f.payload.assign(m_in.begin() + 9, m_in.begin() + 9 + static_cast<long>(len));
    unsigned sum = 0;
    for (size_t i = 5; i < 9 + len; ++i) sum += m_in[i];
    f.sumOk = static_cast<unsigned char>(sum) == m_in[9 + len];
    m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(10 + len));
    return f;
  }

  PtyPair& m_pty;
  HeadlessHost& m_host;
  Bytes m_in;
};
