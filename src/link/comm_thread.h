// One serial connection for the length of a transfer: opens and configures the port, runs the
// watcher that moves every received byte into m_QueueRead, writes raw bytes and frames.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "link/byte_queue.h"
#include "link/comm_alert.h"
#include "link/frame_observer.h"
#include "platform/serial.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "platform/serinfo.h"

class CCommThread {
 public:
  static constexpr DWORD kReadChunk = 2048;

  explicit CCommThread(platform::SerialSystem& system = platform::RealSerialSystem());
  // Closes the port and waits for the watcher: the object may go away right after.
  virtual ~CCommThread();
  CCommThread(const CCommThread&) = delete;
  CCommThread& operator=(const CCommThread&) = delete;

  BOOL OpenPort(const SSerInfo* port, DWORD baud);
  // Returns only when the watcher has ended, so clearing the queue or reopening is safe after it.
  void ClosePort();
  int WriteComm(const BYTE* data, DWORD count);
  DWORD ReadComm(BYTE* buffer, DWORD max);
  // 1 when the whole frame went out; 0 when none of it did, -1 when it was cut off.
  int SendFrame(const BYTE* frame);

  // The reader's wait: until the watcher has stored new bytes, the port closes, or timeoutMs.
  // Reading directly, the reader itself waits on the port and stores what came.
  void WaitForBytes(DWORD timeoutMs);
  // The writer's side of that wait: new bytes are in the queue (or the reader is to look up).
  void SignalReceived();

  // Before OpenPort: the one thread that reads the queue also takes the bytes from the port,
  // where the platform can wait on a port with a deadline, and no watcher is started. A reader
  // then wakes once for what arrives instead of the watcher and it both waking; the watcher
  // stays where the platform cannot (and wherever this is not asked for).
  void SetDirectReading(bool direct) { m_bDirectWanted = direct; }
  bool ReadsDirectly() const { return m_bDirect.load(); }
  bool IsOpen() const;

  // For a host that waits on many ports at once: the open port when it is read directly (no
  // watcher takes its bytes), else nullptr. The port stays valid while the pointer is held.
  std::shared_ptr<platform::SerialPort> DirectPort() const;
  // What has arrived on that port, up to max bytes, counted as received; 0 when nothing has
  // (the line is marked gone when the port has gone).
  DWORD ReadArrived(platform::SerialPort& port, BYTE* buffer, DWORD max);
  // The line went away (the host saw it hang up).
  void MarkLineGone() { m_bLineGone = true; }
  // Bytes taken but not used, put in the queue for whoever reads next (a boot check after the
  // last frame); what does not fit is dropped.
  void PutBack(const BYTE* data, DWORD count);
  // The open port's device went away (hang-up, unplugged adapter): nothing will come any more.
  // Stays set after the close, until the next open.
  bool LineGone() const { return m_bLineGone.load(); }
  // Bytes the watcher has taken from the port since it was opened, frames or not.
  uint64_t BytesReceived() const { return m_nBytesReceived.load(); }
  platform::OpenError LastOpenError() const { return m_lastOpenError; }

  // Where the watcher's message boxes go (a modal box on Windows by default): what happened, and
  // the box's own text.
  void SetAlertHandler(std::function<void(CommAlert, const std::string&)> handler) { m_alert = std::move(handler); }

  static void ThreadWatchComm(void* comm);

  // Who watches this connection's frames; without one of its own, the process's observer.
  void SetFrameObserver(FrameObserver* observer) { m_pFrameObserver.store(observer); }
  FrameObserver* OwnFrameObserver() const { return m_pFrameObserver.load(); }
  FrameObserver* FrameWatcher() const {
    FrameObserver* own = m_pFrameObserver.load();
    return own ? own : ProcessFrameObserver();
  }

  std::string m_sPortName;
  std::atomic<BOOL> m_bConnected{FALSE};
  ByteQueue m_QueueRead;

 private:
  std::shared_ptr<platform::SerialPort> CurrentPort() const;
  void Alert(CommAlert alert, const std::string& text) const;
  bool WaitForRoom(DWORD count);
  // Moves what the port has into the queue: false when the port is gone.
  bool TakeArrived(platform::SerialPort& port);

  platform::SerialSystem& m_system;
  // The open port. The worker may be inside a write when the user-interface thread closes the
  // port: shared ownership lets the descriptor close only when that write has let go of it.
  std::shared_ptr<platform::SerialPort> m_hComm;
  mutable platform::Mutex m_portLock;
  platform::Thread m_hThreadWatchComm;
  platform::Event m_evReceived;
  platform::OpenError m_lastOpenError = platform::OpenError::None;
  std::function<void(CommAlert, const std::string&)> m_alert;
  std::atomic<bool> m_bLineGone{false};
  std::atomic<uint64_t> m_nBytesReceived{0};
  std::atomic<FrameObserver*> m_pFrameObserver{nullptr};
  bool m_bDirectWanted = false;
  std::atomic<bool> m_bDirect{false};  // this opening reads directly
};
