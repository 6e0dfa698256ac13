/*
 * Builds the single-line JSON summary of one run from the session's Outcome and the run's
 * RunFacts. Text is escaped by JsonString, and turnaround times are summarised by nearest-rank
 * percentiles on a sorted copy. Optional fields (box and run, and the boot fields) appear only
 * when their facts are set.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace boxsim {
namespace {

std::string Number(double value, int decimals) {
  char text[64];
  // Uses a fixed number of decimals, so a field such as elapsed_s always has the same precision.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double Ms(Nanos ns) { return static_cast<double>(ns) / 1e6; }

// Nearest rank: the smallest sample with at least `share` of all samples at or below it.
Nanos Percentile(const std::vector<Nanos>& sorted, double share) {
  // For example, with 10 samples a share of 0.99 gives rank ceil(9.9) = 10, which is the largest
  // sample, and 0.50 gives rank 5, which is sorted[4]. Callers pass only non-empty vectors.
  const auto rank = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonReport(const Outcome& outcome, const RunFacts& facts) {
  const double elapsed = static_cast<double>(outcome.finished - outcome.started) / 1e9;
  // A sorted copy is used, so the caller's outcome keeps the turnarounds in their order of
  // arrival.
  std::vector<Nanos> turns = outcome.turnarounds;
  std::sort(turns.begin(), turns.end());

  std::string json = "{";
  // The box and run fields are written only when box is non-zero; with one box and one run they
  // are left out.
  if (facts.box != 0) json += "\"box\":" + std::to_string(facts.box) + ",\"run\":" + std::to_string(facts.run) + ",";
  json += "\"ok\":";
  json += outcome.errors.empty() ? "true" : "false";
  json += ",\"fault\":" + JsonString(facts.fault);
  json += ",\"image_bytes\":" + std::to_string(facts.image_bytes);
  json += ",\"bytes_served\":" + std::to_string(outcome.bytes_served);
  json += ",\"requests\":" + std::to_string(outcome.requests);
  json += ",\"replies\":" + std::to_string(outcome.replies);
  json += ",\"errors\":[";
  for (size_t i = 0; i < outcome.errors.size(); ++i) {
    // Appended in two steps: GCC 12 at -O3 warns (-Wrestrict) on "literal" + std::string.
    if (i) json += ',';
    json += JsonString(outcome.errors[i]);
  }
  json += "],\"elapsed_s\":" + Number(elapsed, 6);
  // A run with zero elapsed time reports a rate of 0 instead of dividing by zero.
  json += ",\"payload_Bps\":" + Number(elapsed > 0 ? static_cast<double>(outcome.bytes_served) / elapsed : 0, 0);
  json += ",\"turnaround_ms\":{\"n\":" + std::to_string(turns.size());
  // With no turnarounds, n is 0 and every statistic is reported as 0.
  json += ",\"p50\":" + Number(turns.empty() ? 0 : Ms(Percentile(turns, 0.50)), 3);
  json += ",\"p99\":" + Number(turns.empty() ? 0 : Ms(Percentile(turns, 0.99)), 3);
  json += ",\"max\":" + Number(turns.empty() ? 0 : Ms(turns.back()), 3) + "}";
  json += ",\"wire_bytes_to_host\":" + std::to_string(facts.wire_bytes_to_host);
  json += ",\"wire_bytes_from_host\":" + std::to_string(facts.wire_bytes_from_host);
  json += ",\"baud\":" + std::to_string(facts.baud);
  json += ",\"adapter_held_ms\":" + Number(facts.adapter_held_ms, 3);
  json += ",\"host_closed\":";
  json += outcome.host_closed ? "true" : "false";
  // A negative host_close_after means the host was never seen closing, and it is reported as JSON
  // null.
  json += ",\"host_close_s\":" +
          (outcome.host_close_after >= 0 ? Number(static_cast<double>(outcome.host_close_after) / 1e9, 3)
                                         : std::string("null"));
  // Boot fields appear only when a boot fault was set, matching the RunFacts rule that an empty
  // boot_fault shows no boot fields.
  if (!facts.boot_fault.empty()) {
    json += ",\"boot_fault\":" + JsonString(facts.boot_fault);
    json += ",\"boot_bytes\":" + std::to_string(outcome.boot_bytes);
  }
  return json + "}";
}

}  // namespace boxsim
