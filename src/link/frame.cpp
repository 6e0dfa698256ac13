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

// Deadlines are kept as a start tick and a length and compared as elapsed = now - start in
// unsigned 32-bit arithmetic, so the tick count's wrap after 49.7 days changes nothing.
FrameReader::FrameReader(BYTE* frame) : m_frame(frame), m_start(platform::TickCount()) {}

void FrameReader::Restart(FrameObserver* observer) { Done(FRAME_TIMEOUT, observer); }

DWORD FrameReader::Left() const { return Left(platform::TickCount()); }

DWORD FrameReader::Left(DWORD now) const {
  const DWORD elapsed = now - m_start;
  return elapsed >= m_wait ? 0 : m_wait - elapsed;
}

void FrameReader::Skipped(BYTE b, FrameObserver* observer) {
  if (!observer) return;
  if (m_noiseCount == sizeof m_noise) FlushNoise(observer);
  m_noise[m_noiseCount++] = b;
}

void FrameReader::FlushNoise(FrameObserver* observer) {
  if (!observer || m_noiseCount == 0) return;
  observer->Noise(m_noise, m_noiseCount);
  m_noiseCount = 0;
}

// The sync bytes matched so far, then `count` bytes of body (or the byte that broke the sync).
void FrameReader::Refuse(FrameRefusal why, int syncMatched, const BYTE* body, size_t count, FrameObserver* observer) {
  if (!observer) return;
  FlushNoise(observer);
  std::vector<BYTE> raw(FRAME_SYNC, FRAME_SYNC + syncMatched);
  raw.insert(raw.end(), body, body + count);
  observer->Refused(why, raw.data(), raw.size());
}

int FrameReader::Done(int result, FrameObserver* observer) {
  FlushNoise(observer);
  m_matched = 0;
  m_count = 0;
  m_wrapped = false;
  m_start = platform::TickCount();
  m_wait = kSyncWaitMs;
  return result;
}

int FrameReader::Take(BYTE b, FrameObserver* observer) {
  if (m_matched < 5) {
    if (b == FRAME_SYNC[m_matched]) {
      if (m_matched == 0) FlushNoise(observer);
      ++m_matched;
      m_start = platform::TickCount();
      if (m_matched == 5) m_wait = kBodyWaitMs;  // the whole body within this of the sync
      return MORE;
    }
    if (m_matched > 0) {
      // The breaking byte is consumed: the search does not start over with it.
      Refuse(FrameRefusal::BrokenSync, m_matched, &b, 1, observer);
      return Done(FRAME_TIMEOUT, observer);
    }
    Skipped(b, observer);
    return MORE;
  }
  // A frame this long can never complete: bytes are discarded, without writing past the
  // buffer, until the body's deadline, as the receiver always has.
  if (m_wrapped) return MORE;
  // 16 bits, like the receiver's count: no index past 65535 is ever written, and a len of
  // 65531 or more can never complete.
  m_frame[m_count] = b;
  m_count = static_cast<WORD>(m_count + 1);
  if (m_count >= 5 && m_count >= GetBE16(m_frame + 2) + 5) {
    BYTE sum = 0;
    for (int i = 0; i <= m_count - 2; ++i) sum = static_cast<BYTE>(sum + m_frame[i]);
    if (sum == m_frame[m_count - 1]) {
      if (observer) observer->FrameIn(m_frame);
      return Done(FRAME_OK, observer);
    }
    Refuse(FrameRefusal::BadSum, 5, m_frame, m_count, observer);
    return Done(FRAME_BAD_SUM, observer);
  }
  if (m_count == 0) m_wrapped = true;
  return MORE;
}

int FrameReader::Expired(FrameObserver* observer) {
  if (m_matched == 5) {
    // A length that cannot fit the 16-bit count would never have completed, however long.
    const bool tooLong = m_wrapped || (m_count >= 4 && GetBE16(m_frame + 2) + 5 > 0xFFFF);
    Refuse(tooLong ? FrameRefusal::TooLong : FrameRefusal::Deadline, 5, m_frame, m_wrapped ? 4 : m_count, observer);
  } else if (m_matched > 0) {
    Refuse(FrameRefusal::Deadline, m_matched, nullptr, 0, observer);
  }
  // Nothing begun is nothing refused: the box is merely quiet.
  return Done(FRAME_TIMEOUT, observer);
}

int ReceiveFrame(BYTE* frame, CCommThread* comm) {
  FrameObserver* observer = comm->FrameWatcher();
  FrameReader reader(frame);
  for (;;) {
    BYTE b = 0;
    if (comm->m_QueueRead.GetByte(&b)) {
      const int result = reader.Take(b, observer);
      if (result != FrameReader::MORE) return result;
      continue;
    }
    // The rest of a frame will never come from a port that went away.
    if (comm->LineGone()) return reader.Expired(observer);
    const DWORD left = reader.Left();
    if (left == 0) return reader.Expired(observer);
    comm->WaitForBytes(left);
  }
}
