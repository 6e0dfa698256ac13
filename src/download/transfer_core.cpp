#include "download/transfer_core.h"

#include <algorithm>
#include <vector>

#include "download/transfer_loop.h"
#include "link/frame.h"
#include "platform/clock.h"

const char* TransferEndName(TransferEnd end) {
  switch (end) {
    case TransferEnd::None: return "none";
    case TransferEnd::Completed: return "completed";
    case TransferEnd::PastEnd: return "past-end";
    case TransferEnd::ReadFailed: return "read-failed";
    case TransferEnd::Silent: return "silent";
    case TransferEnd::PortGone: return "port-gone";
    case TransferEnd::Stopped: return "interrupted";
    case TransferEnd::ImageUnreadable: return "image-unreadable";
  }
  return "none";
}

// One clock for every core that keeps its own watchdog: a line of 128 ports needs one thread
// that ticks, not 128. It runs while some core is registered.
class WatchdogClock {
 public:
  static WatchdogClock& Instance() {
    static WatchdogClock clock;
    return clock;
  }

  void Register(TransferCore* core) {
    platform::MutexLock lock(m_lock);
    m_cores.push_back(core);
    if (!m_running) {
      m_thread.Join();  // a thread that found nobody left is on its way out
      m_running = m_thread.Start(&WatchdogClock::Run, this);
    }
  }
  void Unregister(TransferCore* core) {
    platform::MutexLock lock(m_lock);
    m_cores.erase(std::remove(m_cores.begin(), m_cores.end(), core), m_cores.end());
    // Nobody left to watch: the thread leaves now rather than at its next tick, so that a
    // program ending does not wait for it.
    if (m_cores.empty()) m_wake.Set();
  }

 private:
  static void Run(void* arg) { static_cast<WatchdogClock*>(arg)->Loop(); }
  void Loop() {
    for (;;) {
      const bool woken = m_wake.Wait(kWatchdogPeriodMs);
      // Ticked and expired under the lock: a core leaves only between two rounds, so none is
      // touched after its transfer has ended. An expiry closes a port, which takes moments.
      platform::MutexLock lock(m_lock);
      if (m_cores.empty()) {
        m_running = false;
        return;
      }
      if (woken) continue;  // a core left (or came back): not a period
      for (TransferCore* core : m_cores)
        if (core->WatchdogTick()) core->Expire();
    }
  }

  platform::Mutex m_lock;
  platform::Event m_wake;  // set when the last core has left; otherwise the wait is the period
  std::vector<TransferCore*> m_cores;
  platform::Thread m_thread;
  bool m_running = false;
};

// Sits between the connection and whoever watched its frames before the transfer: passes every
// frame on, and tells the transfer's observer of the refused ones.
class TransferCore::FrameTap final : public FrameObserver {
 public:
  FrameTap(CCommThread& comm, TransferObserver* observer)
      : m_comm(comm), m_own(comm.OwnFrameObserver()), m_next(comm.FrameWatcher()), m_observer(observer) {
    m_comm.SetFrameObserver(this);
  }
  ~FrameTap() override { m_comm.SetFrameObserver(m_own); }

  void FrameIn(const BYTE* frame) override {
    if (m_next) m_next->FrameIn(frame);
  }
  void FrameOut(const BYTE* frame) override {
    if (m_next) m_next->FrameOut(frame);
  }
  void FrameCut(const BYTE* frame) override {
    if (m_next) m_next->FrameCut(frame);
  }
  void Refused(FrameRefusal why, const BYTE* raw, size_t count) override {
    if (m_next) m_next->Refused(why, raw, count);
    if (m_observer) m_observer->OnFrameRefused(why);
  }
  void Noise(const BYTE* raw, size_t count) override {
    if (m_next) m_next->Noise(raw, count);
  }

 private:
  CCommThread& m_comm;
  FrameObserver* const m_own;
  FrameObserver* const m_next;
  TransferObserver* const m_observer;
};

TransferCore::TransferCore(CCommThread& comm, LineSettings line) : m_comm(comm), m_line(line) {}

TransferCore::~TransferCore() {
  End(TransferEnd::Stopped);
  Join();
}

bool TransferCore::End(TransferEnd why) {
  int none = static_cast<int>(TransferEnd::None);
  const bool decided = m_end.compare_exchange_strong(none, static_cast<int>(why));
  // The worker waits for bytes at most half a second; woken, it sees the end at once.
  m_comm.SignalReceived();
  return decided;
}

bool TransferCore::WatchdogTick() {
  int32_t count = m_nWatchdog.load();
  const bool replying = m_bSending.load() && platform::TickCount() - m_dwSendStart.load() < m_nSendBudgetMs.load();
  // The worker may reset the counter meanwhile; only a count still unchanged is advanced.
  if (count >= 0 && !replying) m_nWatchdog.compare_exchange_strong(count, count + 1);
  return m_nWatchdog.load() >= kWatchdogTicks;
}

void TransferCore::Expire() {
  // A reply stuck on the wire (a box that stopped reading) would hold the worker for ever:
  // closing the port ends the write.
  if (End(TransferEnd::Silent)) m_comm.ClosePort();
}

bool TransferCore::Start(std::shared_ptr<const ImageSnapshot> image, TransferObserver* observer, Watchdog watchdog) {
  Join();
  m_startImage = std::move(image);
  m_startObserver = observer;
  m_startWatchdog = watchdog;
  const bool started = m_worker.Start(
      [](void* self) {
        auto* core = static_cast<TransferCore*>(self);
        core->Run(std::move(core->m_startImage), core->m_startObserver, core->m_startWatchdog);
      },
      this);
  if (!started) m_startImage.reset();
  return started;
}

void TransferCore::Join() {
  if (!m_worker.IsCurrent()) m_worker.Join();
}

TransferEnd TransferCore::PrepareRead(const ImageSnapshot& image, BYTE tag, DWORD offset, DWORD length, BYTE* tx,
                                      TransferResult& result) {
  // The end in 64 bits: a range whose 32-bit sum would wrap (offset 0xFFFFFFFF and more) ends
  // past the image, and is refused as such. Images are below 2^31 bytes (larger ones are
  // refused before the transfer), so no range ending at 2^31 or beyond passes.
  const uint64_t end = static_cast<uint64_t>(offset) + length;
  if (end > image.Size()) {
    result.requestOffset = offset;
    result.requestLength = length;
    result.rangeWraps = end > 0xFFFFFFFFull;
    return TransferEnd::PastEnd;
  }
  tx[0] = tag;
  tx[1] = CMD_READ_REPLY;
  PutBE16(tx + 2, static_cast<WORD>(length));
  // The bytes the image had when the transfer started, whatever has happened to the file since.
  if (image.Copy(offset, tx + 4, length) != length) {
    result.requestOffset = offset;
    result.requestLength = length;
    return TransferEnd::ReadFailed;
  }
  return TransferEnd::None;
}

TransferCore::Answer TransferCore::Decide(const BYTE* rx, BYTE* tx, const ImageSnapshot& image,
                                          TransferResult& result, bool* hello) {
  Answer answer;
  const BYTE tag = rx[0];
  switch (rx[1]) {
    case CMD_HELLO:
      m_nWatchdog = 0;
      *hello = true;
      result.boxSpoke = true;
      tx[0] = tag;
      tx[1] = CMD_HELLO_REPLY;
      PutBE16(tx + 2, 0);
      answer.reply = true;
      answer.spoke = true;
      answer.hello = true;
      break;
    case CMD_READ:
      // A request too short to hold a length and an offset is as broken as a bad sum:
      // reading the stale bytes behind it as numbers would serve the wrong piece.
      if (GetBE16(rx + 2) < 6) break;
      m_nWatchdog = 0;
      result.boxSpoke = true;
      answer.spoke = true;
      if (!*hello) break;
      answer.length = static_cast<DWORD>(GetBE16(rx + 4));
      answer.offset = GetBE32(rx + 6);
      answer.end = PrepareRead(image, tag, answer.offset, answer.length, tx, result);
      answer.reply = answer.piece = answer.end == TransferEnd::None;
      break;
    case CMD_DONE:
      answer.end = TransferEnd::Completed;
      break;
    default:
      *hello = false;
      break;
  }
  return answer;
}

void TransferCore::Sending(const Answer& answer) {
  if (!answer.piece) return;
  m_nSendBudgetMs = m_line.ReplyAllowanceMs(answer.length);
  m_dwSendStart = platform::TickCount();
  m_bSending = true;
}

void TransferCore::Answered(const Answer& answer, bool sent, TransferObserver* observer, const ImageSnapshot& image) {
  if (answer.piece) {
    m_bSending = false;
    // The silence counts from the reply's end: the box could not speak before it had it.
    m_nWatchdog = 0;
    // A reply cut off by the port closing never reached the box whole: it is not served.
    if (sent) m_nBytesServed += answer.length;
  }
  // The box waits for each reply: it goes out first, and the observer hears of the word while
  // the reply is on the wire. Every request is told, served or not; a piece only once its reply
  // went out whole.
  if (answer.spoke && observer) observer->OnBoxSpoke(answer.hello);
  if (answer.end != TransferEnd::None) {
    End(answer.end);
    return;
  }
  if (answer.piece && sent && observer)
    observer->OnPieceServed(ServedPiece{answer.offset, answer.length, m_nBytesServed.load(), image.Size()});
}

void TransferCore::Reset() {
  m_end = static_cast<int>(TransferEnd::None);
  m_nWatchdog = -1;
  m_nBytesServed = 0;
  m_bSending = false;
}

TransferResult TransferCore::Run(std::shared_ptr<const ImageSnapshot> image, TransferObserver* observer,
                                 Watchdog watchdog) {
  TransferResult result;
  if (!image) {
    End(TransferEnd::ImageUnreadable);
  } else if (Ended() == TransferEnd::None) {  // a stop before the start sends nothing
    result.imageSize = image->Size();
    // Both frame buffers live for the whole transfer; nothing is allocated per frame. A reply is
    // built behind room for the sync, for a host that sends the frame in one piece.
    std::unique_ptr<BYTE[]> rx(new BYTE[kFrameBufferSize]);
    std::unique_ptr<BYTE[]> txWire(new BYTE[sizeof FRAME_SYNC + kFrameBufferSize]);
    BYTE* const tx = txWire.get() + sizeof FRAME_SYNC;
    FrameTap tap(m_comm, observer);
    m_comm.WriteComm(WAKEUP_BURST, sizeof WAKEUP_BURST);
    const bool looped = m_looped && TransferLoop::Serve(*this, *image, observer, rx.get(), txWire.get(), result,
                                                        watchdog == Watchdog::Own);
    if (!looped) {
      if (watchdog == Watchdog::Own) WatchdogClock::Instance().Register(this);
      bool hello = false;
      while (Ended() == TransferEnd::None) {
        if (ReceiveFrame(rx.get(), &m_comm) != FRAME_OK) {
          // A port that went away will bring nothing more, before the box's first frame as
          // during the transfer: end now, as the watchdog would. Frames that came before it
          // went are still in the queue and are served first.
          if (m_comm.LineGone() && m_comm.m_QueueRead.GetSize() == 0) End(TransferEnd::PortGone);
          continue;
        }
        if (Ended() != TransferEnd::None) break;  // a frame that came after the end is not answered
        const Answer answer = Decide(rx.get(), tx, *image, result, &hello);
        bool sent = false;
        if (answer.reply) {
          Sending(answer);
          sent = m_comm.SendFrame(tx) == 1;
        }
        Answered(answer, sent, observer, *image);
      }
      if (watchdog == Watchdog::Own) WatchdogClock::Instance().Unregister(this);
    }
  }
  result.end = Ended();
  result.bytesServed = m_nBytesServed.load();
  if (observer) observer->OnTransferEnded(result);
  return result;
}
