// The live page of the line (norq --http): an HTTP server on a thread of libmicrohttpd's. The
// line's page sink, on its own thread, hands it each event to apply to the page's state and to
// queue for every connected /events client; a thread of the page's own says something on a quiet
// stream now and then. A client that reads slowly or not at all loses events of its own, never
// holds up a box or another client.
//
// libmicrohttpd rather than cpp-httplib: one polling thread (epoll) serves every client, and an
// /events client with nothing to read is suspended rather than holding a thread, so a hundred
// clients cost no hundred threads; it has connection limits and idle timeouts built in, and a
// client that stops reading only leaves its own socket unwritable. cpp-httplib keeps each
// streaming client on a thread of a fixed pool: a few stuck clients take the whole pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/page/page_state.h"
#include "platform/sync.h"

struct MHD_Daemon;
struct MHD_Connection;

// Where the page listens: --http [ADDR:]PORT.
struct PageAddress {
  std::string host = "127.0.0.1";  // IPv4, dotted
  unsigned port = 0;
};
// 127.0.0.0/8: only this machine can connect.
bool IsLoopback(const PageAddress& address);

class LinePage {
 public:
  LinePage(std::vector<PagePort> ports, std::string imagePath, uint64_t imageSize, std::string sha256);
  ~LinePage();
  LinePage(const LinePage&) = delete;
  LinePage& operator=(const LinePage&) = delete;

  // Binds and starts serving; false with *error set (the address in use, no such address).
  bool Start(const PageAddress& address, std::string* error);
  // One thread at a time (the page sink's): applies the event and queues json, its object, for
  // every /events client; dropped: progress events the sink skipped since the last call.
  void Take(const LineEvent& event, const std::string& json, uint64_t dropped);
  // Stops the server once its clients have read what is queued: they see the end of their streams.
  // After the line's end, a page that /metrics is scraped from first waits for the next scrape.
  void Stop();

  struct Client;  // one /events connection

 private:
  static void ThreadProc(void* self) { static_cast<LinePage*>(self)->Loop(); }
  void Loop();
  // To every /events client; under m_clientsLock.
  void Send(const std::string& message);
  // Connections whose request is not in by its deadline are cut; returns the next deadline.
  std::chrono::steady_clock::time_point CutLateRequests(std::chrono::steady_clock::time_point now);
  double Now() const;
  void WaitForLastScrape();
  // The page with its style and script inside, put together once.
  static std::string AssemblePage();

  const std::string m_page = AssemblePage();
  PageState m_state;  // under m_stateLock
  mutable platform::Mutex m_stateLock;
  const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();

  // The page's own thread: it sends the keep-alive when no event went out for a while, and cuts
  // requests past their deadline; woken by a connection come (a new deadline) and by the stop.
  platform::Mutex m_wakeLock;
  bool m_stopping = false;
  bool m_told = false;  // an event went out since the last look
  platform::Event m_wake;
  platform::Thread m_thread;

  // The /events clients.
  platform::Mutex m_clientsLock;
  std::vector<Client*> m_clients;
  bool m_closed = false;  // no client may wait for more

  // Connections whose request has not come in whole yet, by the time it must have.
  struct Pending {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    bool cut = false;
  };
  platform::Mutex m_pendingLock;
  std::unordered_map<MHD_Connection*, Pending> m_pending;

  // Scrapes of /metrics: when the last came, the gap before it, and when the line ended. A line
  // that a monitoring system scrapes waits for one scrape after its end (at most a scrape's gap
  // and a half, and kLastScrapeMs): its last boxes and its end in order would otherwise never be
  // seen, and every shift would be told a box or two short.
  platform::Mutex m_scrapeLock;
  std::chrono::steady_clock::time_point m_lastScrape, m_endedAt;
  std::chrono::steady_clock::duration m_scrapeGap{};
  bool m_scraped = false, m_lineEnded = false;
  platform::Event m_scrapedAfterEnd;  // set by a scrape that comes after the line's end

  MHD_Daemon* m_daemon = nullptr;
  friend struct PageCallbacks;
};
