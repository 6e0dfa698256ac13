// What passes through the frame codec, for those who watch a transfer without taking part in it:
// the frame trace.
#pragma once
#include <atomic>
#include <cstddef>

#include "platform/types.h"

// Why the receiver threw bytes away.
enum class FrameRefusal {
  BadSum,      // a whole frame whose sum is wrong
  BrokenSync,  // the sync bytes broke off
  Deadline,    // a frame begun but not finished in time
  TooLong,     // a length that can never complete
};

const char* FrameRefusalName(FrameRefusal why);

class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  // A frame taken in with a right sum: the buffer from tag to sum.
  virtual void FrameIn(const BYTE* frame) = 0;
  // A frame that went out whole: the buffer from tag to the payload's end (the sum not in it).
  virtual void FrameOut(const BYTE* frame) = 0;
  // A frame cut off as it went out (the port closed during a long reply): the box never got it.
  virtual void FrameCut(const BYTE*) {}
  // Bytes the receiver refused, as they came off the line, sync bytes included.
  virtual void Refused(FrameRefusal why, const BYTE* raw, size_t count) = 0;
  // Bytes skipped while looking for a frame's first sync byte.
  virtual void Noise(const BYTE* raw, size_t count) = 0;
};

// The observer of every connection that has none of its own: Norq.exe's trace is set here,
// because its connection lives deep inside the dialog. nullptr: nobody watches.
void SetProcessFrameObserver(FrameObserver* observer);
FrameObserver* ProcessFrameObserver();
