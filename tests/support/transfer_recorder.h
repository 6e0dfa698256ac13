// What a transfer core told its observer, in order, for the tests that play its box: the calls
// come on the core's worker (or the loop's) thread and are read on the test's.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "download/transfer_core.h"

class TransferRecorder : public TransferObserver {
 public:
  void OnBoxSpoke(bool hello) override { Add(hello ? "hello" : "read"); }
  void OnPieceServed(const ServedPiece& p) override {
    Add("piece " + std::to_string(p.offset) + "+" + std::to_string(p.length) + " " + std::to_string(p.bytesServed) +
        "/" + std::to_string(p.imageSize));
  }
  void OnFrameRefused(FrameRefusal why) override { Add(std::string("refused ") + FrameRefusalName(why)); }
  void OnTransferEnded(const TransferResult& result) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::string("end ") + TransferEndName(result.end));
    m_result = result;
    m_ended = true;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
  }
  TransferResult Result() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_result;
  }
  // The pieces told as served so far.
  unsigned Pieces() {
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned n = 0;
    for (const std::string& e : m_events) n += e.rfind("piece ", 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(e);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_events;
  TransferResult m_result;
  bool m_ended = false;
};
