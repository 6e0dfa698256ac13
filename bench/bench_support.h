// What the benchmarks share: sizes as "64K" or "16M", lists of box counts, CPU time from a
// rusage, the payload rate the protocol allows at 115200 baud, and the boxes' shares of it.
#pragma once
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// "64K", "16M" or a plain number of bytes; 0 when it is none.
inline size_t ParseSize(const std::string& text) {
  size_t n = std::strtoul(text.c_str(), nullptr, 10);
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) n *= 1024;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) n *= 1024 * 1024;
  return n;
}

inline double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Payload bytes per second at 115200 baud with pieces of chunk bytes: each piece costs a
// 16-byte request and a 10-byte header and sum besides its payload.
inline double ProtocolLimit(int chunk) { return 11520.0 * chunk / (chunk + 16.0 + 10.0); }

// "16,64,128": the box counts of the rows, in order; counts that are not above 0 are left out.
inline std::vector<int> ParseBoxCounts(const std::string& text) {
  std::vector<int> counts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(',', start);
    const int boxes = std::atoi(text.substr(start, end == std::string::npos ? std::string::npos : end - start).c_str());
    if (boxes > 0) counts.push_back(boxes);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return counts;
}

// The boxes' shares of the limit: the slowest, the mean and the fastest (0 when there are none).
struct Shares {
  double min = 0, mean = 0, max = 0;
};
inline Shares SummarizeShares(const std::vector<double>& shares) {
  Shares summary;
  if (shares.empty()) return summary;
  summary.min = *std::min_element(shares.begin(), shares.end());
  summary.max = *std::max_element(shares.begin(), shares.end());
  for (double s : shares) summary.mean += s;
  summary.mean /= static_cast<double>(shares.size());
  return summary;
}

// Each box's share, in the order the simulator ended them.
inline void PrintPerBox(const std::vector<double>& shares) {
  std::printf("       per box:");
  for (double s : shares) std::printf(" %.2f", s);
  std::printf("\n");
  std::fflush(stdout);
}
