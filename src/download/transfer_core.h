// One port's transfer, owned by no front end: wakes the box, answers its hello and read requests
// with the image's bytes, watches its silence, and ends on its completion or on a fault. What
// happens is told to a TransferObserver in typed terms; the words for a person are each front
// end's own.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "download/image_snapshot.h"
#include "link/comm_thread.h"
#include "link/frame_observer.h"
#include "link/line_settings.h"
#include "platform/sync.h"
#include "platform/types.h"

// How a transfer ended. Front ends map each to their texts, exit codes and records.
enum class TransferEnd : int {
  None = 0,         // not ended (yet)
  Completed,        // the box said it has everything
  PastEnd,          // the box asked for bytes past the image's end
  ReadFailed,       // the image's bytes could not be had at the offset asked for
  Silent,           // the box spoke, then fell silent for the watchdog's time
  PortGone,         // the port's device went away (adapter unplugged, line hung up)
  Stopped,          // stopped from outside (the operator, a signal, the program's end)
  ImageUnreadable,  // there was no image to serve: nothing was sent
};

// A stable word for each end ("completed", "past-end", ...), for records and scripts.
const char* TransferEndName(TransferEnd end);

constexpr BYTE WAKEUP_BURST[10] = {0x0D, 0x01, 0x0D, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00};

// The watchdog: one tick per period once the box has spoken; this many ticks of silence end the
// transfer (4.8 to 6.4 s).
constexpr DWORD kWatchdogPeriodMs = 1600;
constexpr int32_t kWatchdogTicks = 4;

struct TransferResult {
  TransferEnd end = TransferEnd::None;
  bool boxSpoke = false;  // a hello or a read request came
  uint64_t imageSize = 0;
  uint64_t bytesServed = 0;  // payload bytes that went out whole
  // With PastEnd and ReadFailed: the request that ended it.
  uint64_t requestOffset = 0;
  uint32_t requestLength = 0;
  // With PastEnd: offset + length passes 2^32 (a 32-bit sum would have wrapped).
  bool rangeWraps = false;
};

struct ServedPiece {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint64_t bytesServed = 0;  // in this transfer so far, this piece included
  uint64_t imageSize = 0;
};

// Calls come on the transfer's worker thread and must return at once: the box waits meanwhile.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // A hello or a read request (every one, served or not, before its piece; cheap calls only).
  virtual void OnBoxSpoke(bool hello) { (void)hello; }
  // A piece whose reply went out whole.
  virtual void OnPieceServed(const ServedPiece& piece) { (void)piece; }
  virtual void OnFrameRefused(FrameRefusal why) { (void)why; }
  // Once, as the worker's last act: nothing of the transfer runs any more after it returns
  // (Join still has to be called before the core is started again).
  virtual void OnTransferEnded(const TransferResult& result) = 0;
};

class TransferCore {
 public:
  enum class Watchdog {
    Own,       // the core counts the silence itself and ends the transfer as Silent
    External,  // the caller ticks it (WatchdogTick) and ends it (End) on expiry
  };

  explicit TransferCore(CCommThread& comm, LineSettings line = {});
  // Ends a running transfer and waits for its worker.
  ~TransferCore();
  TransferCore(const TransferCore&) = delete;
  TransferCore& operator=(const TransferCore&) = delete;

  // Makes the core ready for the next transfer (not while one runs). An End that comes after it
  // ends that transfer as soon as it begins: a stop between two boxes is never lost.
  void Reset();
  // Serves one box on the connection's open port, on the calling thread, until the transfer
  // ends; the same result goes to the observer. image nullptr: ends as ImageUnreadable at once.
  TransferResult Run(std::shared_ptr<const ImageSnapshot> image, TransferObserver* observer,
                     Watchdog watchdog = Watchdog::Own);
  // Run on a worker thread of the core's own; false when no thread could be started.
  bool Start(std::shared_ptr<const ImageSnapshot> image, TransferObserver* observer,
             Watchdog watchdog = Watchdog::Own);
  // Waits until a started worker has left.
  void Join();

  // Any thread: ends the transfer with `why` unless it has ended already, and wakes the worker.
  // True when this call decided the end. A reply stuck on the wire is only ended by closing the
  // port, which is the caller's to do.
  bool End(TransferEnd why);
  // The end decided so far (None while running).
  TransferEnd Ended() const { return static_cast<TransferEnd>(m_end.load()); }

  // One watchdog period has passed: counts it unless the box has not spoken yet or a reply is
  // within its time on the wire. True when the box has been silent for the watchdog's ticks.
  bool WatchdogTick();

  const LineSettings& Line() const { return m_line; }

  // Before Run: the transfer is served by the process's shared loop, which waits on many ports
  // in one wait, where the platform has one and the port is read directly; otherwise (and if
  // the loop cannot take it) by the calling thread as always.
  void SetLooped(bool looped) { m_looped = looped; }

  // Shared with the front ends that show them (the dialog keeps them under its own names).
  // -1 before the box's first word; 0 at each of its words; counted up by the watchdog.
  std::atomic<int32_t> m_nWatchdog{-1};
  std::atomic<uint64_t> m_nBytesServed{0};
  // A reply on its way out, since m_dwSendStart, allowed m_nSendBudgetMs of silence.
  std::atomic<bool> m_bSending{false};
  std::atomic<DWORD> m_dwSendStart{0};
  std::atomic<DWORD> m_nSendBudgetMs{0};

 private:
  class FrameTap;
  friend class WatchdogClock;
  friend class TransferLoop;

  // What one frame from the box asks of the host, whichever host it is (a thread waiting on
  // the port, or the shared loop). The reply, if any, is in the frame buffer handed to Decide.
  struct Answer {
    bool reply = false;  // a frame to send
    bool piece = false;  // the frame is a read reply of `length` bytes at `offset`
    bool spoke = false;  // the observer hears OnBoxSpoke(hello) once the reply is out
    bool hello = false;
    DWORD offset = 0;
    DWORD length = 0;
    TransferEnd end = TransferEnd::None;  // the frame ends the transfer
  };
  // rx: a frame taken in whole; *hello: the box has said hello (kept by the host between frames).
  Answer Decide(const BYTE* rx, BYTE* tx, const ImageSnapshot& image, TransferResult& result, bool* hello);
  // The reply is going out now: the watchdog allows it its time on the wire.
  void Sending(const Answer& answer);
  // The reply went out (sent: whole) or there was none: counts it and tells the observer.
  void Answered(const Answer& answer, bool sent, TransferObserver* observer, const ImageSnapshot& image);
  // A read request's reply in tx, or the end it causes.
  TransferEnd PrepareRead(const ImageSnapshot& image, BYTE tag, DWORD offset, DWORD length, BYTE* tx,
                          TransferResult& result);
  void Expire();

  CCommThread& m_comm;
  const LineSettings m_line;
  std::atomic<int> m_end{0};
  platform::Thread m_worker;
  // What a started worker runs with.
  std::shared_ptr<const ImageSnapshot> m_startImage;
  TransferObserver* m_startObserver = nullptr;
  Watchdog m_startWatchdog = Watchdog::Own;
  bool m_looped = false;
  platform::Event m_loopDone;  // the shared loop has let go of the transfer it served
};
