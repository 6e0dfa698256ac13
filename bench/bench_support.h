// What the benchmarks share: sizes as "64K" or "16M", CPU time from a rusage, and the payload
// rate the protocol allows at 115200 baud.
#pragma once
#include <sys/resource.h>

#include <cstdlib>
#include <string>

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
