#include "link/comm_thread.h"

#include "link/line_settings.h"
#include "platform/clock.h"

CCommThread::CCommThread(platform::SerialSystem& system) : m_system(system) {}

CCommThread::~CCommThread() { ClosePort(); }

std::shared_ptr<platform::SerialPort> CCommThread::CurrentPort() const {
  platform::MutexLock lock(m_portLock);
  return m_hComm;
}

bool CCommThread::IsOpen() const { return CurrentPort() != nullptr; }

void CCommThread::Alert(CommAlert alert, const std::string& text) const {
  if (m_alert)
    m_alert(alert, text);
  else
    platform::AlertBox(text);
}

BOOL CCommThread::OpenPort(const SSerInfo* port, DWORD baud) {
  m_bConnected = FALSE;
  // A handle left open by an earlier refused configuration would keep the port held for ever:
  // close it (and end any watcher) before opening anew.
  ClosePort();
  m_lastOpenError = platform::OpenError::None;
  m_bLineGone = false;
  m_nBytesReceived = 0;
  if (!port || baud == 0) {
    m_lastOpenError = platform::OpenError::Other;
    return FALSE;
  }
  m_sPortName = port->strFriendlyName;
  std::unique_ptr<platform::SerialPort> opened = m_system.Open(port->strDevicePath, &m_lastOpenError);
  if (!opened) return FALSE;
  opened->Prepare();
  opened->SetTimeouts(LineSettings{baud}.WriteMsPerByte());
  std::shared_ptr<platform::SerialPort> shared(std::move(opened));
  {
    platform::MutexLock lock(m_portLock);
    m_hComm = shared;
  }
  if (!shared->SetLine(baud)) return FALSE;  // stays open, unconfigured, until ClosePort
  m_bConnected = TRUE;
  m_bDirect = m_bDirectWanted && shared->CanWaitFor();
  if (m_bDirect) return TRUE;
  if (!m_hThreadWatchComm.Start(&CCommThread::ThreadWatchComm, this, true)) {
    m_lastOpenError = platform::OpenError::NoResources;
    ClosePort();
    return FALSE;
  }
  return TRUE;
}

void CCommThread::ClosePort() {
  m_bConnected = FALSE;
  std::shared_ptr<platform::SerialPort> port = CurrentPort();
  if (port) {
    port->Interrupt();
    port->Purge();
  }
  m_hThreadWatchComm.Join();
  {
    platform::MutexLock lock(m_portLock);
    m_hComm.reset();
  }
  // A reader waiting for bytes sees the end at once instead of at its deadline.
  m_evReceived.Set();
}

std::shared_ptr<platform::SerialPort> CCommThread::DirectPort() const {
  if (!m_bDirect || !m_bConnected) return nullptr;
  return CurrentPort();
}

DWORD CCommThread::ReadArrived(platform::SerialPort& port, BYTE* buffer, DWORD max) {
  const DWORD n = port.Read(buffer, max);
  m_nBytesReceived += n;
  if (n == 0 && port.Gone()) m_bLineGone = true;
  return n;
}

void CCommThread::PutBack(const BYTE* data, DWORD count) {
  for (DWORD i = 0; i < count && m_QueueRead.PutByte(data[i]); ++i) {
  }
}

int CCommThread::WriteComm(const BYTE* data, DWORD count) {
  std::shared_ptr<platform::SerialPort> port = CurrentPort();
  if (!port) return 0;
  return port->Write(data, count);
}

DWORD CCommThread::ReadComm(BYTE* buffer, DWORD max) {
  std::shared_ptr<platform::SerialPort> port = CurrentPort();
  if (!port) return 0;
  return port->Read(buffer, max);
}

void CCommThread::SignalReceived() {
  m_evReceived.Set();
  if (m_bDirect)
    if (std::shared_ptr<platform::SerialPort> port = CurrentPort()) port->Nudge();
}

void CCommThread::WaitForBytes(DWORD timeoutMs) {
  if (!m_bDirect) {
    m_evReceived.Wait(timeoutMs);
    return;
  }
  // A closed or closing port has nothing more to give: the wait is the plain one then, which
  // the close has woken already.
  std::shared_ptr<platform::SerialPort> port = CurrentPort();
  if (!port || !m_bConnected || m_bLineGone) {
    m_evReceived.Wait(timeoutMs);
    return;
  }
  if (port->WaitInputFor(timeoutMs) && !TakeArrived(*port)) m_bLineGone = true;
}

bool CCommThread::TakeArrived(platform::SerialPort& port) {
  BYTE buffer[kReadChunk];
  for (;;) {
    if (port.Gone()) return false;
    // The reader empties the queue before it waits, so a chunk always fits.
    const DWORD room = static_cast<DWORD>(m_QueueRead.GetFree());
    if (room == 0) return true;
    const DWORD n = port.Read(buffer, room < kReadChunk ? room : kReadChunk);
    if (n == 0) return !port.Gone();
    for (DWORD i = 0; i < n; ++i) m_QueueRead.PutByte(buffer[i]);
    m_nBytesReceived += n;
  }
}

// A chunk that does not fit whole would be lost. While the reader is alive it makes room within
// moments, so wait for it (bytes meanwhile wait in the driver); only a reader that has stopped
// for two seconds gets the chunk dropped and the operator told.
bool CCommThread::WaitForRoom(DWORD count) {
  const DWORD start = platform::TickCount();
  while (m_bConnected) {
    if (static_cast<DWORD>(m_QueueRead.GetFree()) >= count) return true;
    if (platform::TickCount() - start >= 2000) return false;
    platform::SleepMs(1);
  }
  return false;
}

void CCommThread::ThreadWatchComm(void* arg) {
  auto* comm = static_cast<CCommThread*>(arg);
  std::shared_ptr<platform::SerialPort> port = comm->CurrentPort();
  if (!port || !port->ArmWatch()) {
    comm->Alert(CommAlert::WatchNotStarted, "Error while creating ThreadWatchComm, " + comm->m_sPortName);
    return;
  }
  BYTE buffer[kReadChunk];
  while (comm->m_bConnected) {
    if (!port->WaitInput()) continue;  // woken for closing: the loop test ends it
    for (;;) {
      if (port->Gone()) {
        // Nothing more will come: the reader is told at once, and the watcher stops rather
        // than wait on a dead line over and over.
        comm->m_bLineGone = true;
        comm->SignalReceived();
        return;
      }
      DWORD n = port->Read(buffer, kReadChunk);
      if (n == 0) break;
      if (!comm->WaitForRoom(n)) {
        if (!comm->m_bConnected) break;
        comm->Alert(CommAlert::ReceiveQueueFull, "m_QueueRead FULL!");
        continue;
      }
      for (DWORD i = 0; i < n; ++i) comm->m_QueueRead.PutByte(buffer[i]);
      comm->m_nBytesReceived += n;
      comm->SignalReceived();
    }
  }
}
