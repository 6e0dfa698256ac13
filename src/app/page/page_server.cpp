#include "app/page/page_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/page/page_assets.h"

namespace {

// How much waits for one /events client before it loses the newest events: at the rate a line
// makes them, many seconds' worth.
constexpr size_t kClientQueueBytes = 256 * 1024;
// A quiet stream says something this often, so that a client that went away is found out.
constexpr DWORD kKeepAliveMs = 15000;
// How long the end of the line waits for clients to read their last events.
constexpr int kLastWordsMs = 2000;
// The longest a line that is scraped waits after its end for the scrape that sees it.
constexpr int kLastScrapeMs = 30000;
// A request must be in whole this long after its connection came, however it trickles in: the
// library's own timeout only counts silence, which a header line every few seconds never leaves.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// A connection that took no byte for this long is closed: a client that stopped reading.
constexpr unsigned kIdleSeconds = 60;
// The system's buffer for what a client has not taken yet (the system doubles it). Left to
// itself it grows to megabytes for a client that never reads, and every write into it counts as
// the client being alive; this much is a few seconds of a busy line's events.
constexpr int kSendBufferBytes = 16 * 1024;

unsigned IdleSeconds() {
  // Tests shorten the minute, to see a client that stopped reading closed without waiting it.
  const char* value = std::getenv("NORQ_TEST_PAGE_IDLE_SECONDS");
  if (value && *value) {
    const long seconds = std::strtol(value, nullptr, 10);
    if (seconds > 0 && seconds < static_cast<long>(kIdleSeconds)) return static_cast<unsigned>(seconds);
  }
  return kIdleSeconds;
}

}  // namespace

struct LinePage::Client {
  LinePage* page = nullptr;
  MHD_Connection* connection = nullptr;
  platform::Mutex lock;
  std::deque<std::string> queue;
  size_t offset = 0;  // of the front message, already sent
  size_t queued = 0;  // bytes in the queue
  bool suspended = false;
  bool ended = false;
  uint64_t dropped = 0;
};

// libmicrohttpd's callbacks, on its polling thread.
struct PageCallbacks {
  static ssize_t Read(void* cls, uint64_t, char* buf, size_t max) {
    auto* client = static_cast<LinePage::Client*>(cls);
    platform::MutexLock lock(client->lock);
    if (client->queue.empty()) {
      if (client->ended) return MHD_CONTENT_READER_END_OF_STREAM;
      // Nothing to send: off the polling loop until an event comes (returning 0 alone would spin).
      client->suspended = true;
      MHD_suspend_connection(client->connection);
      return 0;
    }
    size_t copied = 0;
    while (copied < max && !client->queue.empty()) {
      const std::string& front = client->queue.front();
      const size_t n = std::min(max - copied, front.size() - client->offset);
      std::memcpy(buf + copied, front.data() + client->offset, n);
      copied += n;
      client->offset += n;
      if (client->offset == front.size()) {
        client->queued -= front.size();
        client->queue.pop_front();
        client->offset = 0;
      }
    }
    return static_cast<ssize_t>(copied);
  }

  static void Free(void* cls) {
    auto* client = static_cast<LinePage::Client*>(cls);
    LinePage* page = client->page;
    {
      platform::MutexLock lock(page->m_clientsLock);
      for (size_t i = 0; i < page->m_clients.size(); ++i)
        if (page->m_clients[i] == client) {
          page->m_clients.erase(page->m_clients.begin() + static_cast<long>(i));
          break;
        }
    }
    delete client;
  }

  static void Connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* page = static_cast<LinePage*>(cls);
    platform::MutexLock lock(page->m_pendingLock);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      // Before the library closes the socket: a cut never reaches a descriptor used anew.
      page->m_pending.erase(connection);
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;
    LinePage::Pending pending;
    pending.fd = info->connect_fd;
    pending.deadline = std::chrono::steady_clock::now() + kRequestDeadline;
    page->m_pending[connection] = pending;
    // The page's thread keeps the deadline: it may be asleep until the next keep-alive.
    page->m_wake.Set();
  }

  // The request is in: its connection has no deadline any more.
  static void Answered(LinePage* page, MHD_Connection* connection) {
    platform::MutexLock lock(page->m_pendingLock);
    page->m_pending.erase(connection);
  }

  static MHD_Result Reply(MHD_Connection* connection, unsigned code, const std::string& body, const char* type) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    // One request a connection: an idle kept-alive connection would be a second request's slow
    // start, which the deadline of the first no longer covers.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result result = MHD_queue_response(connection, code, response);
    MHD_destroy_response(response);
    return result;
  }

  static MHD_Result Events(LinePage* page, MHD_Connection* connection) {
    auto* client = new LinePage::Client;
    client->page = page;
    client->connection = connection;
    {
      platform::MutexLock clients(page->m_clientsLock);
      if (page->m_closed) {
        delete client;
        return Reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the line has ended\n", "text/plain; charset=utf-8");
      }
      // The whole state first, so that a browser that connects (again) shows all at once; the
      // events after it are those the state does not have yet.
      platform::MutexLock state(page->m_stateLock);
      client->queue.push_back("retry: 2000\nevent: state\ndata: " + page->m_state.StateJson(page->Now()) + "\n\n");
      client->queued = client->queue.back().size();
      page->m_clients.push_back(client);
    }
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Read, client, &Free);
    if (!response) {
      Free(client);
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
  }

  static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                           const char*, size_t* uploadSize, void** request) {
    auto* page = static_cast<LinePage*>(cls);
    // The first call only announces the request; the answer comes with the second.
    static int announced;
    if (*request == nullptr) {
      *request = &announced;
      return MHD_YES;
    }
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    if (!get && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
      // Read-only: nothing here can be changed from outside.
      if (*uploadSize != 0) {
        *uploadSize = 0;  // the body is not wanted, and its deadline still runs
        return MHD_YES;
      }
      Answered(page, connection);
      return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "read-only\n", "text/plain; charset=utf-8");
    }
    Answered(page, connection);
    const std::string path = url;
    if (path == "/") return Reply(connection, MHD_HTTP_OK, page->m_page, "text/html; charset=utf-8");
    if (path == "/events") return Events(page, connection);
    if (path == "/api/state") {
      std::string json;
      {
        platform::MutexLock lock(page->m_stateLock);
        json = page->m_state.StateJson(page->Now());
      }
      return Reply(connection, MHD_HTTP_OK, json + "\n", "application/json");
    }
    if (path == "/metrics") {
      std::string text;
      {
        platform::MutexLock lock(page->m_stateLock);
        text = page->m_state.Metrics(page->Now());
      }
      {
        platform::MutexLock lock(page->m_scrapeLock);
        const auto now = std::chrono::steady_clock::now();
        if (page->m_scraped) page->m_scrapeGap = now - page->m_lastScrape;
        page->m_lastScrape = now;
        page->m_scraped = true;
        if (page->m_lineEnded) page->m_scrapedAfterEnd.Set();
      }
      return Reply(connection, MHD_HTTP_OK, text, "text/plain; version=0.0.4; charset=utf-8");
    }
    return Reply(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
  }
};

bool IsLoopback(const PageAddress& address) {
  in_addr addr{};
  return inet_pton(AF_INET, address.host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

LinePage::LinePage(std::vector<PagePort> ports, std::string imagePath, uint64_t imageSize, std::string sha256)
    : m_state(std::move(ports), std::move(imagePath), imageSize, std::move(sha256)) {}

LinePage::~LinePage() { Stop(); }

double LinePage::Now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

bool LinePage::Start(const PageAddress& address, std::string* error) {
  const std::string where = address.host + ":" + std::to_string(address.port);
  // The socket is bound here rather than by the library, so that "in use" is told as such.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "cannot serve the page on " + where + ": " + std::strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Taken over by every connection accepted on it.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(address.port));
  if (inet_pton(AF_INET, address.host.c_str(), &addr.sin_addr) != 1) {
    // Left as it is, the address would be 0: every interface, not the one asked for.
    close(fd);
    *error = "cannot serve the page on " + where + ": not an IPv4 address in dots";
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    const int why = errno;
    close(fd);
    *error = "cannot serve the page on " + where + ": " +
             (why == EADDRINUSE ? std::string("the port is already in use (by another norq?); pick another with --http")
                                : std::string(std::strerror(why)));
    return false;
  }
  if (!m_thread.Start(&LinePage::ThreadProc, this)) {
    close(fd);
    *error = "cannot serve the page: no thread could be started for it";
    return false;
  }
  m_daemon = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
                              &PageCallbacks::Answer, this,
                              MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, 512u,
                              MHD_OPTION_CONNECTION_TIMEOUT, IdleSeconds(), MHD_OPTION_NOTIFY_CONNECTION,
                              &PageCallbacks::Connection, this, MHD_OPTION_END);
  if (!m_daemon) {
    close(fd);
    *error = "cannot serve the page on " + where + ": the HTTP server did not start";
    Stop();
    return false;
  }
  return true;
}

void LinePage::Take(const LineEvent& event, const std::string& json, uint64_t dropped) {
  if (event.kind == LineEvent::Kind::End) {
    platform::MutexLock lock(m_scrapeLock);
    m_lineEnded = true;
    m_endedAt = std::chrono::steady_clock::now();
  }
  platform::MutexLock clients(m_clientsLock);
  std::string message;
  {
    platform::MutexLock state(m_stateLock);
    m_state.Apply(event, Now());
    m_state.CountDropped(dropped);
    // The id tells a page which state it has seen: a state fetched before it is stale.
    message = "id: " + std::to_string(m_state.Sequence()) + "\ndata: " + json + "\n\n";
  }
  Send(message);
  platform::MutexLock lock(m_wakeLock);
  m_told = true;
}

void LinePage::Loop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point keepAliveAt = Clock::now() + std::chrono::milliseconds(kKeepAliveMs);
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = std::min(keepAliveAt, CutLateRequests(now));
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    m_wake.Wait(waitMs > 0 ? static_cast<DWORD>(waitMs) : 0);
    bool told;
    {
      platform::MutexLock lock(m_wakeLock);
      if (m_stopping) return;
      // Woken for a late request's deadline, or by a connection come: no keep-alive is due yet.
      if (Clock::now() < keepAliveAt) continue;
      told = m_told;
      m_told = false;
    }
    keepAliveAt = Clock::now() + std::chrono::milliseconds(kKeepAliveMs);
    // A quiet stream says something now and then, so that a client that went away is found out.
    if (told) continue;
    platform::MutexLock clients(m_clientsLock);
    Send(": still here\n\n");
  }
}

std::chrono::steady_clock::time_point LinePage::CutLateRequests(std::chrono::steady_clock::time_point now) {
  auto next = std::chrono::steady_clock::time_point::max();
  platform::MutexLock lock(m_pendingLock);
  for (auto& [connection, pending] : m_pending) {
    if (pending.cut) continue;
    if (pending.deadline <= now) {
      // The library sees the end of the connection and closes it on its own thread; the socket
      // stays open (and ours) until it has told us so, under this lock.
      shutdown(pending.fd, SHUT_RDWR);
      pending.cut = true;
    } else {
      next = std::min(next, pending.deadline);
    }
  }
  return next;
}

// Under m_clientsLock.
void LinePage::Send(const std::string& message) {
  uint64_t dropped = 0;
  for (Client* client : m_clients) {
    platform::MutexLock lock(client->lock);
    if (client->queued + message.size() > kClientQueueBytes) {
      ++client->dropped;
      ++dropped;
      continue;
    }
    client->queue.push_back(message);
    client->queued += message.size();
    if (client->suspended) {
      client->suspended = false;
      MHD_resume_connection(client->connection);
    }
  }
  if (dropped != 0) {
    platform::MutexLock state(m_stateLock);
    m_state.CountDropped(dropped);
  }
}

void LinePage::Stop() {
  // Everything serves on meanwhile: the streams, the deadlines, the state.
  WaitForLastScrape();
  {
    platform::MutexLock lock(m_wakeLock);
    m_stopping = true;
  }
  m_wake.Set();
  m_thread.Join();
  if (!m_daemon) return;
  {
    // Every stream ends; a suspended one is woken to say so (a daemon may not stop with one).
    platform::MutexLock clients(m_clientsLock);
    m_closed = true;
    for (Client* client : m_clients) {
      platform::MutexLock lock(client->lock);
      client->ended = true;
      if (client->suspended) {
        client->suspended = false;
        MHD_resume_connection(client->connection);
      }
    }
  }
  // Each stream ends once its client has read what is queued for it: the last boxes' records and
  // the end. A client that does not read is not waited for beyond a moment.
  for (int waited = 0; waited < kLastWordsMs; waited += 20) {
    {
      platform::MutexLock clients(m_clientsLock);
      if (m_clients.empty()) break;
    }
    platform::SleepMs(20);
  }
  MHD_stop_daemon(m_daemon);
  m_daemon = nullptr;
}

void LinePage::WaitForLastScrape() {
  using namespace std::chrono;
  steady_clock::time_point deadline;
  {
    platform::MutexLock lock(m_scrapeLock);
    // Only a line that was scraped at least twice has a pace to wait by, and only an end in
    // order (the End event) is worth waiting for: the destructor's stop is no end to tell.
    if (!m_daemon || !m_lineEnded || m_scrapeGap == steady_clock::duration{}) return;
    deadline = m_endedAt + std::min<steady_clock::duration>(m_scrapeGap * 3 / 2, milliseconds(kLastScrapeMs));
  }
  // A scrape between the end and this wait has set the event already.
  const auto left = deadline - steady_clock::now();
  if (left > steady_clock::duration{}) m_scrapedAfterEnd.Wait(static_cast<DWORD>(duration_cast<milliseconds>(left).count() + 1));
  // The answer on its way out before the server closes.
  platform::SleepMs(200);
}

std::string LinePage::AssemblePage() {
  // One self-contained page: the style and the script go inside it.
  std::string html(PageHtml());
  const auto put = [&html](const std::string& mark, std::string_view text) {
    const size_t at = html.find(mark);
    if (at != std::string::npos) html.replace(at, mark.size(), text);
  };
  put("/*NORQ_STYLE*/", PageCss());
  put("/*NORQ_SCRIPT*/", PageScript());
  return html;
}
