// The receive ring between the port's watcher (the only writer) and the download worker (the
// only reader): a fixed array, no allocation, one slot always free.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/types.h"

constexpr int BUFF_SIZE = 8192;

class ByteQueue {
 public:
  ByteQueue() { Clear(); }
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  // Writes both indices: only while neither the watcher nor the worker can touch the queue.
  void Clear();
  int GetSize() const;
  // Room for how many more bytes (BUFF_SIZE - 1 - GetSize()).
  int GetFree() const { return BUFF_SIZE - 1 - GetSize(); }
  BOOL PutByte(BYTE b);
  BOOL GetByte(BYTE* out);

 private:
  BYTE m_buf[BUFF_SIZE];
  // Each side publishes its own index with release and reads the other's with acquire, so
  // neither ever sees an index ahead of the bytes it covers.
  std::atomic<int32_t> m_nWrite{0};
  std::atomic<int32_t> m_nRead{0};
};
