// What passes through the frame codec, for those who watch a transfer without taking part in it:
// the frame trace, the end report's record of what the box asked for.
#pragma once
#include <atomic>
#include <cstddef>
#include <vector>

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

// Hands every event to several observers in turn (a trace and the end report, say).
class FrameObserverList final : public FrameObserver {
 public:
  void Add(FrameObserver* observer) {
    if (observer) m_observers.push_back(observer);
  }
  bool Empty() const { return m_observers.empty(); }
  void FrameIn(const BYTE* frame) override {
    for (FrameObserver* o : m_observers) o->FrameIn(frame);
  }
  void FrameOut(const BYTE* frame) override {
    for (FrameObserver* o : m_observers) o->FrameOut(frame);
  }
  void FrameCut(const BYTE* frame) override {
    for (FrameObserver* o : m_observers) o->FrameCut(frame);
  }
  void Refused(FrameRefusal why, const BYTE* raw, size_t count) override {
    for (FrameObserver* o : m_observers) o->Refused(why, raw, count);
  }
  void Noise(const BYTE* raw, size_t count) override {
    for (FrameObserver* o : m_observers) o->Noise(raw, count);
  }

 private:
  std::vector<FrameObserver*> m_observers;
};

// The observer of every connection that has none of its own: Norq.exe's trace is set here,
// because its connection lives deep inside the dialog. nullptr: nobody watches.
void SetProcessFrameObserver(FrameObserver* observer);
FrameObserver* ProcessFrameObserver();
