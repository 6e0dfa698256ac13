#include "link/frame.h"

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

int CCommThread::SendFrame(const BYTE* frame) {
  const DWORD len = static_cast<DWORD>(GetBE16(frame + 2));
  BYTE sum = 0;
  for (DWORD i = 0; i < 4 + len; ++i) sum = static_cast<BYTE>(sum + frame[i]);
  // A frame is on its way only when every part went out: a part that failed (the port closed
  // during a long reply) spoils it, and the caller must not count it as sent.
  const int sync = WriteComm(FRAME_SYNC, sizeof FRAME_SYNC);
  const int body = WriteComm(frame, 4 + len);
  const int tail = WriteComm(&sum, 1);
  if (sync != static_cast<int>(sizeof FRAME_SYNC) || body != static_cast<int>(4 + len)) return sync <= 0 ? sync : -1;
  return tail;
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

int ReceiveFrame(BYTE* frame, CCommThread* comm) {
  BYTE b = 0;
  int matched = 0;
  DWORD start = platform::TickCount();
  while (matched < 5) {
    if (!NextByte(comm, &b, start, kSyncWaitMs)) return FRAME_TIMEOUT;
    if (b == FRAME_SYNC[matched]) {
      ++matched;
      start = platform::TickCount();
    } else if (matched > 0) {
      return FRAME_TIMEOUT;  // the breaking byte is consumed; the search does not start over
    }
  }
  // 16 bits, like the receiver's count: no index past 65535 is ever written, and a len of
  // 65531 or more can never complete.
  WORD n = 0;
  start = platform::TickCount();
  for (;;) {
    if (!NextByte(comm, &b, start, kBodyWaitMs)) return FRAME_TIMEOUT;
    frame[n] = b;
    n = static_cast<WORD>(n + 1);
    if (n >= 5 && n >= GetBE16(frame + 2) + 5) {
      BYTE sum = 0;
      for (int i = 0; i <= n - 2; ++i) sum = static_cast<BYTE>(sum + frame[i]);
      return sum == frame[n - 1] ? FRAME_OK : FRAME_BAD_SUM;
    }
    if (n == 0) {
      // The count wrapped: a frame this long can never complete. Wait out the body deadline
      // as the receiver always has, discarding bytes, without writing past the buffer.
      while (NextByte(comm, &b, start, kBodyWaitMs)) {
      }
      return FRAME_TIMEOUT;
    }
  }
}
