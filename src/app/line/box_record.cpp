#include "app/line/box_record.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
#ifdef _WIN32
  // The C runtime of older Windows has no gmtime_s; its gmtime keeps its result per thread.
  utc = *std::gmtime(&seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
  return text;
}

std::string PortJson(const SSerInfo& port) {
  std::string json = "{\"device\":" + JsonText(port.strDevicePath) + ",\"name\":" + JsonText(port.strPortName);
  json += ",\"usb\":";
  if (port.bUsbDevice) {
    // The adapter as the system tells it, for a plant that names a slot by its adapter or its
    // hub socket: a COM number changes when the adapter moves to another socket.
    const SAdapterInfo& adapter = port.adapter;
    json += "{\"friendly_name\":" + JsonText(port.strFriendlyName) + ",\"description\":" + JsonText(port.strDescription) +
            ",\"vendor_id\":" + JsonText(adapter.strVendorId) + ",\"product_id\":" + JsonText(adapter.strProductId) +
            ",\"serial\":" + JsonText(adapter.strSerial) + ",\"location\":" + JsonText(adapter.strLocation) + "}";
  } else
    json += "null";
  return json + "}";
}

std::string ResetJson(const BoxResult& result) {
  std::string json = ",\"attempts\":" + std::to_string(result.attempts) + ",\"tries\":[";
  for (size_t i = 0; i < result.tries.size(); ++i) {
    // Appended in two steps: GCC 12 at -O3 warns (-Wrestrict) on "literal" + std::string.
    if (i) json += ',';
    json += JsonText(result.tries[i] == TransferEnd::None ? "no-box" : TransferEndName(result.tries[i]));
  }
  json += "],\"resets\":" + std::to_string(result.resets) + ",\"reset\":";
  if (result.resets == 0) return json + "null";
  const platform::HookOutcome& hook = result.lastReset;
  json += "{\"exit_code\":" + (hook.started && !hook.timedOut && !hook.cancelled && hook.signal == 0
                                    ? std::to_string(hook.exitCode) : std::string("null"));
  json += std::string(",\"timed_out\":") + (hook.timedOut ? "true" : "false");
  json += ",\"output\":" + JsonText(hook.started ? hook.lastLine : hook.error) + "}";
  return json;
}

std::string BoxRecordJson(const SSerInfo& port, const ImageFacts& image, const BoxResult& result,
                          const BoxRecordFacts& facts) {
  char numbers[160];
  const double rate = result.seconds > 0 ? static_cast<double>(result.transfer.bytesServed) / result.seconds : 0.0;
  std::snprintf(numbers, sizeof numbers, ",\"bytes_served\":%llu,\"seconds\":%.3f,\"rate\":%.0f",
                static_cast<unsigned long long>(result.transfer.bytesServed), result.seconds, rate);
  std::string json = "{\"event\":\"box\",\"time\":" + JsonText(UtcTimestamp());
  json += ",\"station\":" + JsonText(facts.station) + ",\"version\":" + JsonText(facts.version);
  json += ",\"port\":" + PortJson(port);
  json += ",\"port_by_id\":" + (facts.portById.empty() ? std::string("null") : JsonText(facts.portById));
  json += ",\"box\":" + std::to_string(result.boxNumber);
  json += ",\"box_id\":" + (facts.boxId.empty() ? std::string("null") : JsonText(facts.boxId));
  json += ResetJson(result);
  json += ",\"image\":{\"path\":" + JsonText(image.path) + ",\"size\":" + std::to_string(image.size) +
          ",\"sha256\":" + JsonText(image.sha256) + "}";
  json += ",\"outcome\":" + JsonText(facts.outcome);
  json += ",\"reason\":" + JsonText(facts.reason);
  json += ",\"reason_text\":" + JsonText(facts.reasonText);
  json += ",\"completed\":";
  json += facts.completed ? "true" : "false";
  json += numbers;
  json += EndReportJson(result.report);
  if (facts.bootExpected) {
    const BootCheck& boot = result.boot;
    const bool listened = boot.verdict != BootCheck::Verdict::NotChecked;
    char seconds[48] = "null";
    if (listened) std::snprintf(seconds, sizeof seconds, "%.3f", boot.seconds);
    json += std::string(",\"boot_seen\":") + (boot.verdict == BootCheck::Verdict::Seen ? "true" : "false");
    json += std::string(",\"boot_seconds\":") + seconds;
    json += ",\"boot_log\":[";
    for (size_t i = 0; i < boot.log.size(); ++i) {
      if (i) json += ',';
      json += JsonText(boot.log[i]);
    }
    json += "]";
  }
  return json + "}";
}

std::string EndReportJson(const EndReport& report) {
  // Enough ranges to judge the image by; a box that skipped more is told by the count.
  constexpr size_t kRangesRecorded = 16;
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, ",\"requests\":%lu,\"refused\":%lu,\"bytes_covered\":%llu",
                static_cast<unsigned long>(report.nRequests), static_cast<unsigned long>(report.nRefused),
                static_cast<unsigned long long>(report.nBytesCovered));
  std::string json = numbers;
  json += ",\"missing\":[";
  for (size_t i = 0; i < report.missing.size() && i < kRangesRecorded; ++i) {
    // [first, last] offsets, both included, as the warning tells them.
    json += (i ? ",[" : "[") + std::to_string(report.missing[i].begin) + "," + std::to_string(report.missing[i].end - 1) + "]";
  }
  json += "],\"missing_ranges\":" + std::to_string(report.missing.size());
  json += ",\"missing_bytes\":" + std::to_string(report.nImageSize - report.nBytesCovered);
  json += std::string(",\"done_before_hello\":") + (report.bDoneBeforeHello ? "true" : "false");
  json += std::string(",\"done_before_request\":") + (report.bDoneBeforeRequest ? "true" : "false");
  json += std::string(",\"short_finish\":") + (IsShortFinish(report) ? "true" : "false");
  return json;
}

namespace {

// The few file calls a log needs, on the descriptor level: one write per record, so that a
// record is never split over several system calls, and a cut back when one was written in part.
#ifdef _WIN32
int OpenForAppending(const std::string& path) {
  return _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
// Windows keeps a file that a program holds open from being deleted, and its C runtime's files
// are regular unless they are a device.
bool IsRegular(int fd) { return !_isatty(fd); }
bool Deleted(int) { return false; }
long long SizeOf(int fd) { return _filelength(fd); }
long long WriteOnce(int fd, const std::string& text) {
  return _write(fd, text.data(), static_cast<unsigned>(text.size()));
}
bool CutBackTo(int fd, long long size) { return _chsize(fd, static_cast<long>(size)) == 0; }
bool SyncToDisk(int fd) { return _commit(fd) == 0; }
void CloseFile(int fd) { _close(fd); }
#else
int OpenForAppending(const std::string& path) {
  // O_NONBLOCK: a FIFO without a reader fails at once instead of holding the run for ever.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
bool IsRegular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
bool Deleted(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_nlink == 0;
}
long long SizeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}
long long WriteOnce(int fd, const std::string& text) { return write(fd, text.data(), text.size()); }
bool CutBackTo(int fd, long long size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }
bool SyncToDisk(int fd) { return fsync(fd) == 0; }
void CloseFile(int fd) { close(fd); }
#endif

}  // namespace

BoxLog::~BoxLog() {
  if (m_fd >= 0) CloseFile(m_fd);
}

bool BoxLog::Open(const std::string& path, std::string* error) {
  errno = 0;
  // Appending: every write goes to the end, whatever others append meanwhile; nothing is ever
  // rewritten.
  m_fd = OpenForAppending(path);
  if (m_fd < 0) {
    *error = "cannot write the log " + path + ": " + (errno ? std::strerror(errno) : "cannot open it for appending");
    return false;
  }
  if (!IsRegular(m_fd)) {
    CloseFile(m_fd);
    m_fd = -1;
    *error = "cannot write the log " + path + ": it is not a regular file";
    return false;
  }
  // A file system that cannot sync now will not later; one that can and fails later has lost
  // what it was handed.
  m_syncable = SyncToDisk(m_fd);
  return true;
}

bool BoxLog::Append(const std::string& line, std::string* error) {
  if (m_fd < 0) {
    *error = "the log is not open";
    return false;
  }
  // Written into a file that is no longer in any folder, the record would be lost without a word.
  if (Deleted(m_fd)) {
    *error = "the log file was deleted while norq was running; this record is not in any file";
    return false;
  }
  const std::string record = line + "\n";
  errno = 0;
  const long long written = WriteOnce(m_fd, record);
  if (written != static_cast<long long>(record.size())) {
    const int cause = errno;
    std::string why = written < 0 ? std::strerror(cause)
                                  : "only " + std::to_string(written) + " of its " + std::to_string(record.size()) +
                                        " bytes could be written (" + (cause ? std::strerror(cause) : "is the disk full?") + ")";
    // Half a record is no record: the bytes just written are the last ones in the file (appending
    // puts them there), so the file is cut back to its size before them.
    const long long size = written > 0 ? SizeOf(m_fd) : -1;
    if (written > 0 && (size < written || !CutBackTo(m_fd, size - written)))
      why += "; a part of the record stays at the end of the log";
    *error = why;
    return false;
  }
  // To the disk as well, so that a power cut spares the boxes already done.
  if (m_syncable && !SyncToDisk(m_fd)) {
    *error = std::string("the record could not be synced to the disk: ") + std::strerror(errno);
    return false;
  }
  return true;
}
