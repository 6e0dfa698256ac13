/*
 * Implements the one-writer, one-reader ring: indices wrap modulo BUFF_SIZE, and equal indices
 * always mean empty.
 */
#include "link/byte_queue.h"

#include <cstring>

void ByteQueue::Clear() {
  std::memset(m_buf, 0, sizeof m_buf);
  m_nWrite.store(0, std::memory_order_release);
  m_nRead.store(0, std::memory_order_release);
}

int ByteQueue::GetSize() const {
  int32_t w = m_nWrite.load(std::memory_order_acquire);
  int32_t r = m_nRead.load(std::memory_order_acquire);
  // Adding BUFF_SIZE keeps the difference from going negative after a wrap: w=3, r=8190 gives
  // (3-8190+8192)%8192 = 5.
  return (w - r + BUFF_SIZE) % BUFF_SIZE;
}

BOOL ByteQueue::PutByte(BYTE b) {
  int32_t w = m_nWrite.load(std::memory_order_relaxed);
  int32_t next = (w + 1) % BUFF_SIZE;
  // One slot stays unused so a full ring never looks empty: at most BUFF_SIZE - 1 bytes are held.
  if (next == m_nRead.load(std::memory_order_acquire)) return FALSE;
  m_buf[w] = b;
  m_nWrite.store(next, std::memory_order_release);
  return TRUE;
}

BOOL ByteQueue::GetByte(BYTE* out) {
  int32_t r = m_nRead.load(std::memory_order_relaxed);
  if (r == m_nWrite.load(std::memory_order_acquire)) return FALSE;
  *out = m_buf[r];
  m_nRead.store((r + 1) % BUFF_SIZE, std::memory_order_release);
  return TRUE;
}
