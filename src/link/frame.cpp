#include "link/frame.h"

#include <cstring>
#include <vector>

#include "platform/clock.h"

int GetBE16(const BYTE* p) { return p[0] * 256 + p[1]; }

void PutBE16(BYTE* p, WORD value) {
  p[0] = static_cast<BYTE>(value >> 8);
  p[1] = static_cast<BYTE>(value & 0xFF);
}

DWORD GetBE32(const BYTE* p) {
  return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) | (static_cast<DWORD>(p[2]) << 8) |
         static_cast<DWORD>(p[3]);
}

namespace {

// The bytes added up modulo 256. A reply's payload is summed once per piece served, so eight
// bytes go at a time: each 16-bit lane gathers two bytes of every word (at most 510), and 128
// words fit a lane before the lanes are added up.
BYTE SumOf(const BYTE* p, DWORD count) {
  uint32_t total = 0;
  constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
  while (count >= 8) {
    uint64_t lanes = 0;
    const DWORD words = count / 8 < 128 ? count / 8 : 128;
    for (DWORD i = 0; i < words; ++i, p += 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      lanes += (w & kLanes) + ((w >> 8) & kLanes);
    }
    count -= words * 8;
    total += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) +
                                   (lanes >> 48));
  }
  for (; count > 0; --count) total += *p++;
  return static_cast<BYTE>(total);
}

}  // namespace

BYTE FrameSum(const BYTE* frame) { return SumOf(frame, 4 + static_cast<DWORD>(GetBE16(frame + 2))); }

int CCommThread::SendFrame(const BYTE* frame) {
  const DWORD len = static_cast<DWORD>(GetBE16(frame + 2));
  const BYTE sum = FrameSum(frame);
  // A frame is on its way only when every part went out: a part that failed (the port closed
  // during a long reply) spoils it, and neither the caller nor a watcher may count it as sent.
  const BYTE* const parts[3] = {FRAME_SYNC, frame, &sum};
  const DWORD counts[3] = {sizeof FRAME_SYNC, 4 + len, 1};
  std::shared_ptr<platform::SerialPort> port = CurrentPort();
  const int sent = port ? port->WriteParts(parts, counts, 3) : 0;
  const bool whole = sent == static_cast<int>(sizeof FRAME_SYNC + 4 + len + 1);
  if (FrameObserver* observer = FrameWatcher()) {
    if (whole)
      observer->FrameOut(frame);
    else
      observer->FrameCut(frame);
  }
  if (whole) return 1;
  return sent == 0 ? 0 : -1;
}

namespace {

// Deadlines are kept as a start tick and a length and compared as elapsed = now - start in
// unsigned 32-bit arithmetic, so the tick count's wrap after 49.7 days changes nothing.
bool NextByte(CCommThread* comm, BYTE* b, DWORD start, DWORD wait) {
  for (;;) {
    if (comm->m_QueueRead.GetByte(b)) return true;
    if (comm->LineGone()) return false;  // the rest of a frame will never come
    DWORD elapsed = platform::TickCount() - start;
    if (elapsed >= wait) return false;
    comm->WaitForBytes(wait - elapsed);
  }
}

}  // namespace

namespace {

// What the receiver threw away, told to the connection's observer. Costs nothing without one.
class Refusals {
 public:
  explicit Refusals(FrameObserver* observer) : m_observer(observer) {}
  ~Refusals() { FlushNoise(); }
  void Skipped(BYTE b) {
    if (!m_observer) return;
    if (m_noiseCount == sizeof m_noise) FlushNoise();
    m_noise[m_noiseCount++] = b;
  }
  void FlushNoise() {
    if (!m_observer || m_noiseCount == 0) return;
    m_observer->Noise(m_noise, m_noiseCount);
    m_noiseCount = 0;
  }
  // The sync bytes matched so far, then `count` bytes of body (or the byte that broke the sync).
  void Refuse(FrameRefusal why, int syncMatched, const BYTE* body, size_t count) {
    if (!m_observer) return;
    FlushNoise();
    std::vector<BYTE> raw(FRAME_SYNC, FRAME_SYNC + syncMatched);
    raw.insert(raw.end(), body, body + count);
    m_observer->Refused(why, raw.data(), raw.size());
  }
  void Accepted(const BYTE* frame) {
    if (m_observer) m_observer->FrameIn(frame);
  }

 private:
  FrameObserver* m_observer;
  BYTE m_noise[256];
  size_t m_noiseCount = 0;
};

}  // namespace

int ReceiveFrame(BYTE* frame, CCommThread* comm) {
  Refusals refusals(comm->FrameWatcher());
  BYTE b = 0;
  int matched = 0;
  DWORD start = platform::TickCount();
  while (matched < 5) {
    if (!NextByte(comm, &b, start, kSyncWaitMs)) {
      // Nothing begun is nothing refused: the box is merely quiet.
      if (matched > 0) refusals.Refuse(FrameRefusal::Deadline, matched, nullptr, 0);
      return FRAME_TIMEOUT;
    }
    if (b == FRAME_SYNC[matched]) {
      if (matched == 0) refusals.FlushNoise();
      ++matched;
      start = platform::TickCount();
    } else if (matched > 0) {
      refusals.Refuse(FrameRefusal::BrokenSync, matched, &b, 1);
      return FRAME_TIMEOUT;  // the breaking byte is consumed; the search does not start over
    } else {
      refusals.Skipped(b);
    }
  }
  // 16 bits, like the receiver's count: no index past 65535 is ever written, and a len of
  // 65531 or more can never complete.
  WORD n = 0;
  start = platform::TickCount();
  for (;;) {
    if (!NextByte(comm, &b, start, kBodyWaitMs)) {
      // A length that cannot fit the 16-bit count would never have completed, however long.
      const bool tooLong = n >= 4 && GetBE16(frame + 2) + 5 > 0xFFFF;
      refusals.Refuse(tooLong ? FrameRefusal::TooLong : FrameRefusal::Deadline, 5, frame, n);
      return FRAME_TIMEOUT;
    }
    frame[n] = b;
    n = static_cast<WORD>(n + 1);
    if (n >= 5 && n >= GetBE16(frame + 2) + 5) {
      BYTE sum = 0;
      for (int i = 0; i <= n - 2; ++i) sum = static_cast<BYTE>(sum + frame[i]);
      if (sum == frame[n - 1]) {
        refusals.Accepted(frame);
        return FRAME_OK;
      }
      refusals.Refuse(FrameRefusal::BadSum, 5, frame, n);
      return FRAME_BAD_SUM;
    }
    if (n == 0) {
      // The count wrapped: a frame this long can never complete. Wait out the body deadline
      // as the receiver always has, discarding bytes, without writing past the buffer.
      while (NextByte(comm, &b, start, kBodyWaitMs)) {
      }
      refusals.Refuse(FrameRefusal::TooLong, 5, frame, 4);
      return FRAME_TIMEOUT;
    }
  }
}
