// The production line's outputs: every sink registered once, each on an OutputChannel of its own.
// The line emits each event once here; every sink gets it, in order, on its own thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/console/output_channel.h"
#include "app/line/line_sink.h"

class LineOutputs {
 public:
  LineOutputs() = default;
  ~LineOutputs();
  LineOutputs(const LineOutputs&) = delete;
  LineOutputs& operator=(const LineOutputs&) = delete;

  // Before Open only.
  void Add(std::unique_ptr<LineSink> sink);
  // Starts each sink's thread.
  void Open();
  // Any thread, never blocks. Progress (but a stalled box's resumption) may be dropped by a sink
  // that lags; nothing else is. No event is emitted before Open or after Close.
  void Emit(LineEvent event);
  // Every sink takes what was emitted before, the record keeper first; then their threads end.
  void Close();
  // After Close: what went wrong in the sinks, one line each; whether records were lost.
  std::vector<std::string> Troubles() const;
  bool LostRecords() const;
  // Progress events the sinks skipped because they could not keep up.
  uint64_t Dropped() const;

 private:
  struct Output {
    std::unique_ptr<LineSink> sink;
    std::unique_ptr<OutputChannel> channel;
  };
  void Forward(const std::shared_ptr<const LineEvent>& event, bool droppable, LineSink::Place place);

  std::vector<Output> m_outputs;
  Output* m_keeper = nullptr;
};
