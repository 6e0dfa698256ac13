// The transfers of many ports served from one thread: it waits on all their ports in one wait
// and answers each frame as it completes, so a line of many boxes wakes once for whatever has
// arrived on any of them instead of a thread a port waking for its own. No port waits on
// another: reads and writes never block, a reply that does not fit the driver's queue goes out
// as room comes, and a silent, stopped or vanished box ends its own transfer only.
#pragma once
#include "download/transfer_core.h"

class TransferLoop {
 public:
  // Serves the core's transfer (the wake-up burst is out) on the shared loop and returns when
  // it has ended; false at once, with nothing done, when the loop cannot take it: no such wait
  // on this platform, a port that is not read directly, no thread. rx: kFrameBufferSize bytes;
  // txWire: room for the sync, then kFrameBufferSize bytes. The observer is called on the
  // loop's thread meanwhile.
  static bool Serve(TransferCore& core, const ImageSnapshot& image, TransferObserver* observer, BYTE* rx, BYTE* txWire,
                    TransferResult& result, bool ownWatchdog);

 private:
  struct Job;
  class Engine;
};
