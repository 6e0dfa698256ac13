// The frame on the wire between host and box: "HrVl\r", tag, cmd, big-endian len, payload, sum.
// In memory a frame buffer starts at tag.
#pragma once
#include "link/comm_thread.h"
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

// Takes one frame out of comm's receive queue: 0 when complete with a right sum, -1 when none
// came in time or the sync broke off, -2 when the sum is wrong. Waits for bytes without spinning.
int ReceiveFrame(BYTE* frame, CCommThread* comm);
