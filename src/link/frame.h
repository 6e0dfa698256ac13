// The frame on the wire between host and box: "HrVl\r", tag, cmd, big-endian len, payload, sum.
// In memory a frame buffer starts at tag.
#pragma once
#include "link/comm_thread.h"
#include "link/frame_observer.h"
#include "platform/types.h"

constexpr BYTE FRAME_SYNC[5] = {0x48, 0x72, 0x56, 0x6C, 0x0D};
constexpr DWORD kSyncWaitMs = 500;
constexpr DWORD kBodyWaitMs = 1000;
// ReceiveFrame writes at most 65536 bytes; the worker's buffers are larger still.
constexpr DWORD kFrameBufferSize = 65544;

enum { FRAME_OK = 0, FRAME_TIMEOUT = -1, FRAME_BAD_SUM = -2 };

// The frame's command byte.
enum {
  CMD_HELLO = 1,
  CMD_HELLO_REPLY = 2,
  CMD_READ = 4,
  CMD_READ_REPLY = 5,
  CMD_DONE = 6,
};

int GetBE16(const BYTE* p);
void PutBE16(BYTE* p, WORD value);
DWORD GetBE32(const BYTE* p);
// The sum a frame carries after its payload: tag, cmd, len and payload added up modulo 256. For
// a host that writes its frames itself (one write from a buffer of its own) and for checking a
// frame that was taken off the line whole.
BYTE FrameSum(const BYTE* frame);

// Puts together one frame from bytes handed to it as they come, for a host that waits on many
// ports at once and cannot sit in one port's wait. Each frame, refusal and stretch of noise is
// told to the observer passed in, exactly as the waiting receiver below tells them (it is built
// on this one). A frame's parts have deadlines: the next sync byte within kSyncWaitMs of the
// last, the whole body within kBodyWaitMs of the sync; Expired() says when one has passed.
class FrameReader {
 public:
  enum { MORE = 1 };  // besides FRAME_OK, FRAME_TIMEOUT and FRAME_BAD_SUM
  // frame: kFrameBufferSize bytes, where a frame that completes is left (tag first).
  explicit FrameReader(BYTE* frame);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Starts over, as for a new wait (pending noise is told first).
  void Restart(FrameObserver* observer);
  // One byte: MORE while the frame goes on; a result as ReceiveFrame gives it once the frame
  // completed or was refused (the next byte then starts a new frame).
  int Take(BYTE b, FrameObserver* observer);
  // Something is pending that a deadline will end (sync or body begun, noise held back).
  bool Waiting() const { return m_matched > 0 || m_noiseCount > 0; }
  // Milliseconds left of the current deadline, counted from its start (0 when it has passed).
  DWORD Left() const;
  DWORD Left(DWORD now) const;
  // The deadline passed, or no more bytes will come: ends what was begun as ReceiveFrame ends
  // it then (FRAME_TIMEOUT), and starts over.
  int Expired(FrameObserver* observer);

 private:
  void Skipped(BYTE b, FrameObserver* observer);
  void FlushNoise(FrameObserver* observer);
  void Refuse(FrameRefusal why, int syncMatched, const BYTE* body, size_t count, FrameObserver* observer);
  int Done(int result, FrameObserver* observer);

  BYTE* const m_frame;
  int m_matched = 0;      // sync bytes matched; 5 while the body comes
  WORD m_count = 0;       // body bytes so far (16 bits, like the receiver's count)
  bool m_wrapped = false;  // the count wrapped: bytes are discarded until the deadline
  DWORD m_start = 0;
  DWORD m_wait = kSyncWaitMs;
  BYTE m_noise[256];
  size_t m_noiseCount = 0;
};

// Takes one frame out of comm's receive queue: 0 when complete with a right sum, -1 when none
// came in time or the sync broke off, -2 when the sum is wrong. Waits for bytes without spinning.
int ReceiveFrame(BYTE* frame, CCommThread* comm);
