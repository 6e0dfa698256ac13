#include "app/cli/box_record.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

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
  if (port.bUsbDevice)
    json += "{\"friendly_name\":" + JsonText(port.strFriendlyName) + ",\"description\":" + JsonText(port.strDescription) + "}";
  else
    json += "null";
  return json + "}";
}

std::string BoxRecordJson(const SSerInfo& port, const ImageFacts& image, const BoxResult& result,
                          const BoxRecordFacts& facts) {
  char numbers[160];
  const double rate = result.seconds > 0 ? static_cast<double>(result.bytesServed) / result.seconds : 0.0;
  std::snprintf(numbers, sizeof numbers, ",\"bytes_served\":%llu,\"seconds\":%.3f,\"rate\":%.0f",
                static_cast<unsigned long long>(result.bytesServed), result.seconds, rate);
  std::string json = "{\"event\":\"box\",\"time\":" + JsonText(UtcTimestamp());
  json += ",\"port\":" + PortJson(port);
  json += ",\"box\":" + std::to_string(result.boxNumber);
  json += ",\"image\":{\"path\":" + JsonText(image.path) + ",\"size\":" + std::to_string(image.size) +
          ",\"sha256\":" + JsonText(image.sha256) + "}";
  json += ",\"outcome\":" + JsonText(facts.outcome);
  json += ",\"reason\":" + JsonText(facts.reason);
  json += ",\"reason_text\":" + JsonText(facts.reasonText);
  json += ",\"completed\":";
  json += std::string(facts.outcome) == "completed" ? "true" : "false";
  json += numbers;
  json += EndReportJson(result.report);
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
bool SyncToDisk(std::FILE* file) {
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}
}  // namespace

BoxLog::~BoxLog() {
  if (m_file) std::fclose(m_file);
}

bool BoxLog::Open(const std::string& path, std::string* error) {
  errno = 0;
  // "a": every write goes to the end, whatever others append meanwhile; nothing is ever rewritten.
  m_file = std::fopen(path.c_str(), "a");
  if (!m_file) {
    *error = "cannot write the log " + path + ": " + (errno ? std::strerror(errno) : "cannot open it for appending");
    return false;
  }
  // A log on a pipe or a terminal cannot be synced; what it was handed is all that counts there.
  // A file that can be synced now and fails later has lost what it was handed.
  m_syncable = SyncToDisk(m_file);
  return true;
}

bool BoxLog::Append(const std::string& line, std::string* error) {
  if (!m_file) return false;
  errno = 0;
  bool ok = std::fputs(line.c_str(), m_file) >= 0 && std::fputc('\n', m_file) != EOF && std::fflush(m_file) == 0;
  // To the disk as well, so that a power cut spares the boxes already done.
  ok = ok && (!m_syncable || SyncToDisk(m_file));
  if (!ok) *error = errno ? std::strerror(errno) : "the line could not be written whole";
  return ok;
}
