#include "download/transfer_loop.h"

#include <cstring>
#include <vector>

#include "link/frame.h"
#include "platform/clock.h"
#include "platform/poller.h"
#include "platform/sync.h"

// One transfer in the loop's hands. It lives on the stack of the thread that handed it over,
// which waits until the loop lets go of it.
struct TransferLoop::Job {
  explicit Job(BYTE* rxBuffer) : rx(rxBuffer), reader(rxBuffer) {}

  TransferCore* core = nullptr;
  const ImageSnapshot* image = nullptr;
  TransferObserver* observer = nullptr;
  FrameObserver* frames = nullptr;  // the connection's frame watcher (the core's tap)
  std::shared_ptr<platform::SerialPort> port;
  int input = -1;
  int nudge = -1;
  BYTE* rx;
  BYTE* txWire = nullptr;  // the sync, then the reply's frame
  TransferResult* result = nullptr;
  bool ownWatchdog = true;
  bool refused = false;  // the loop could not wait on its port: the caller serves it

  FrameReader reader;
  bool hello = false;
  // Bytes taken from the port and not yet looked at: the rest waits while a reply goes out.
  BYTE in[CCommThread::kReadChunk];
  DWORD inPos = 0;
  DWORD inLen = 0;
  // A reply on its way out, and whether the loop waits for room for the rest of it.
  bool writing = false;
  bool waitingRoom = false;
  DWORD outLen = 0;
  DWORD outDone = 0;
  TransferCore::Answer answer;

  CCommThread& Comm() const { return core->m_comm; }
  uint64_t Tag() const { return reinterpret_cast<uintptr_t>(this); }
  BYTE* Frame() const { return txWire + sizeof FRAME_SYNC; }
};

class TransferLoop::Engine {
 public:
  // Made once; at the program's end its thread, which leaves when its last transfer has ended,
  // is joined.
  static Engine* Shared() {
    static Engine engine;
    return engine.m_poller ? &engine : nullptr;
  }

  bool Hand(Job* job) {
    platform::MutexLock lock(m_lock);
    m_incoming.push_back(job);
    if (m_running) {
      m_poller->Wake();
      return true;
    }
    m_thread.Join();  // a thread that found nobody left is on its way out
    m_running = m_thread.Start(&Engine::Run, this);
    if (!m_running) m_incoming.pop_back();
    return m_running;
  }

 private:
  Engine() : m_poller(platform::Poller::Create()) {}
  static void Run(void* self) { static_cast<Engine*>(self)->Loop(); }

  void Loop() {
    platform::Poller::Ready ready[64];
    DWORD lastTick = platform::TickCount();
    for (;;) {
      {
        platform::MutexLock lock(m_lock);
        for (Job* job : m_incoming) Admit(job);
        m_incoming.clear();
        if (m_jobs.empty()) {
          m_running = false;
          return;
        }
      }
      DWORD now = platform::TickCount();
      const DWORD sinceTick = now - lastTick;
      DWORD timeout = sinceTick >= kWatchdogPeriodMs ? 0 : kWatchdogPeriodMs - sinceTick;
      for (Job* job : m_jobs)
        if (!job->writing && job->reader.Waiting()) {
          const DWORD left = job->reader.Left(now);
          if (left < timeout) timeout = left;
        }
      const int n = m_poller->Wait(timeout, ready, 64);
      for (int i = 0; i < n; ++i) {
        Job& job = *reinterpret_cast<Job*>(static_cast<uintptr_t>(ready[i].tag & ~1ull));
        if (ready[i].tag & 1) {
          job.port->TakeNudges();  // an End: looked at below
          continue;
        }
        if (job.writing && (ready[i].output || ready[i].hangup)) Flush(job);
        // A hang-up comes whether asked for or not: a reply that could not go out has failed by
        // now, and the line is looked at for the last time.
        if (!job.writing) Pump(job, ready[i].hangup);
        else if (ready[i].hangup) GoneWhileWriting(job);
      }
      now = platform::TickCount();
      if (now - lastTick >= kWatchdogPeriodMs) {
        lastTick = now;
        for (Job* job : m_jobs)
          if (job->ownWatchdog && job->core->WatchdogTick()) job->core->Expire();
      }
      for (Job* job : m_jobs)
        if (!job->writing && job->reader.Waiting() && job->reader.Left(now) == 0) job->reader.Expired(job->frames);
      // Ended ones leave only now: the batch above may have named them.
      for (size_t i = 0; i < m_jobs.size();) {
        Job* job = m_jobs[i];
        if (job->core->Ended() == TransferEnd::None) {
          ++i;
          continue;
        }
        m_jobs[i] = m_jobs.back();
        m_jobs.pop_back();
        Finish(*job);
      }
    }
  }

  void Admit(Job* job) {
    if (!m_poller->Add(job->input, job->Tag(), true, false)) {
      Refuse(*job);
      return;
    }
    if (!m_poller->Add(job->nudge, job->Tag() | 1, true, false)) {
      m_poller->Remove(job->input);
      Refuse(*job);
      return;
    }
    m_jobs.push_back(job);
  }

  static void Refuse(Job& job) {
    job.refused = true;
    job.core->m_loopDone.Set();
  }

  // Answers every frame that has arrived, until a reply has to wait for room or the transfer
  // has ended; bytes after that stay for later.
  void Pump(Job& job, bool hangup) {
    TransferCore& core = *job.core;
    for (;;) {
      while (job.inPos < job.inLen) {
        if (core.Ended() != TransferEnd::None) return;
        if (job.reader.Take(job.in[job.inPos++], job.frames) != FRAME_OK) continue;
        if (core.Ended() != TransferEnd::None) return;  // a frame that came after the end is not answered
        const TransferCore::Answer answer = core.Decide(job.rx, job.Frame(), *job.image, *job.result, &job.hello);
        if (!answer.reply) {
          core.Answered(answer, false, job.observer, *job.image);
          continue;
        }
        StartReply(job, answer);
        if (job.writing) return;
      }
      if (core.Ended() != TransferEnd::None) return;
      const DWORD n = job.Comm().ReadArrived(*job.port, job.in, sizeof job.in);
      if (n == 0) {
        // Nothing more will come from a line that went away: every frame that came before it
        // went has been answered.
        if (hangup || job.port->Gone()) {
          job.Comm().MarkLineGone();
          core.End(TransferEnd::PortGone);
        }
        return;
      }
      job.inPos = 0;
      job.inLen = n;
    }
  }

  void StartReply(Job& job, const TransferCore::Answer& answer) {
    BYTE* frame = job.Frame();
    const DWORD len = static_cast<DWORD>(GetBE16(frame + 2));
    frame[4 + len] = FrameSum(frame);
    job.outLen = static_cast<DWORD>(sizeof FRAME_SYNC) + 4 + len + 1;
    job.outDone = 0;
    job.answer = answer;
    job.writing = true;
    job.core->Sending(answer);
    Flush(job);
  }

  // Writes what the driver takes of the reply; waits for room for the rest.
  void Flush(Job& job) {
    while (job.outDone < job.outLen) {
      const int put = job.port->WriteSome(job.txWire + job.outDone, job.outLen - job.outDone);
      if (put < 0) {
        Delivered(job, false);
        return;
      }
      if (put == 0) {
        if (!job.waitingRoom) job.waitingRoom = m_poller->Change(job.input, job.Tag(), false, true);
        // Without a wait for room the port cannot be served: it ends as the watchdog would
        // end a reply stuck on the wire.
        if (!job.waitingRoom) job.core->End(TransferEnd::Silent);
        return;
      }
      job.outDone += static_cast<DWORD>(put);
    }
    Delivered(job, true);
  }

  void Delivered(Job& job, bool whole) {
    if (job.waitingRoom) {
      m_poller->Change(job.input, job.Tag(), true, false);
      job.waitingRoom = false;
    }
    job.writing = false;
    if (job.frames) {
      if (whole)
        job.frames->FrameOut(job.Frame());
      else
        job.frames->FrameCut(job.Frame());
    }
    job.core->Answered(job.answer, whole, job.observer, *job.image);
    // The next frame's wait starts now, as a host that sent the reply and then waited would.
    job.reader.Restart(job.frames);
  }

  static void GoneWhileWriting(Job& job) {
    job.Comm().MarkLineGone();
    job.core->End(TransferEnd::PortGone);
  }

  void Finish(Job& job) {
    m_poller->Remove(job.input);
    m_poller->Remove(job.nudge);
    if (job.writing) Delivered(job, false);
    job.reader.Restart(job.frames);
    // What came after the last frame (a box's boot text after DONE) is for whoever reads next.
    job.Comm().PutBack(job.in + job.inPos, job.inLen - job.inPos);
    job.core->m_loopDone.Set();  // the job is the caller's again: not touched after this
  }

  std::unique_ptr<platform::Poller> m_poller;
  platform::Mutex m_lock;
  std::vector<Job*> m_incoming;  // under m_lock
  bool m_running = false;        // under m_lock
  platform::Thread m_thread;
  std::vector<Job*> m_jobs;  // the loop's thread only
};

bool TransferLoop::Serve(TransferCore& core, const ImageSnapshot& image, TransferObserver* observer, BYTE* rx,
                         BYTE* txWire, TransferResult& result, bool ownWatchdog) {
  Engine* engine = Engine::Shared();
  if (!engine) return false;
  Job job(rx);
  job.port = core.m_comm.DirectPort();
  if (!job.port || !job.port->PollHandles(&job.input, &job.nudge)) return false;
  job.core = &core;
  job.image = &image;
  job.observer = observer;
  job.frames = core.m_comm.FrameWatcher();
  job.txWire = txWire;
  job.result = &result;
  job.ownWatchdog = ownWatchdog;
  std::memcpy(txWire, FRAME_SYNC, sizeof FRAME_SYNC);
  if (!engine->Hand(&job)) return false;
  while (!core.m_loopDone.Wait(60000)) {
  }
  return !job.refused;
}
