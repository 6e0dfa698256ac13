/*
 * Fans each emitted event out to the registered sinks, each behind its own OutputChannel.
 * Independent sinks get every event posted directly. When a KeepsRecords sink exists, every event
 * also goes through its channel: on that thread the keeper takes it, or keeps it for a box or the
 * end, and only then is it posted to the FollowsRecords sinks. Without a keeper those sinks are
 * posted to directly. Calls go Add, Open, Emit, Close, then the trouble and drop queries.
 */
#include "app/line/line_outputs.h"

#include "app/line/box_record.h"

LineOutputs::~LineOutputs() { Close(); }

// The channel stays null until Open, which is why Close and Dropped check it.
void LineOutputs::Add(std::unique_ptr<LineSink> sink) { m_outputs.push_back({std::move(sink), nullptr}); }

void LineOutputs::Open() {
  for (Output& output : m_outputs) {
    output.channel = std::make_unique<OutputChannel>();
    output.sink->Attach(*output.channel);
    // m_keeper points into m_outputs. It stays valid only while nothing more is added, hence Add
    // before Open only.
    if (output.sink->Where() == LineSink::Place::KeepsRecords) m_keeper = &output;
  }
}

void LineOutputs::Forward(const std::shared_ptr<const LineEvent>& event, bool droppable, LineSink::Place place) {
  for (Output& output : m_outputs) {
    if (output.sink->Where() != place) continue;
    LineSink* sink = output.sink.get();
    // The lambda holds the shared event, so it lives until every sink has taken it.
    auto take = [sink, event] { sink->Take(*event); };
    if (droppable)
      output.channel->PostDroppable(std::move(take));
    else
      output.channel->Post(std::move(take));
  }
}

void LineOutputs::Emit(LineEvent event) {
  // A box event gets no time: its record already carries one.
  if (event.time.empty() && event.kind != LineEvent::Kind::Box) event.time = UtcTimestamp();
  // A resumed box's progress is never dropped.
  const bool droppable = event.kind == LineEvent::Kind::Progress && !event.resumed;
  auto shared = std::make_shared<const LineEvent>(std::move(event));
  Forward(shared, droppable, LineSink::Place::Independent);
  if (!m_keeper) {
    Forward(shared, droppable, LineSink::Place::FollowsRecords);
    return;
  }
  // Through the keeper's thread: what follows records sees every event in the line's order, and a
  // box only once the log has taken its record.
  auto keep = [this, shared, droppable] {
    const LineEvent::Kind kind = shared->kind;
    if (kind != LineEvent::Kind::Box && kind != LineEvent::Kind::End) {
      m_keeper->sink->Take(*shared);
      Forward(shared, droppable, LineSink::Place::FollowsRecords);
      return;
    }
    // A copy: the independent sinks may be reading the emitted one now.
    auto kept = std::make_shared<LineEvent>(*shared);
    m_keeper->sink->Keep(*kept);
    // Box and End are never droppable, so the marked copy always reaches the followers.
    Forward(kept, false, LineSink::Place::FollowsRecords);
  };
  // A dropped keep lambda also drops the event for every following sink, counted once on the
  // keeper's channel.
  if (droppable)
    m_keeper->channel->PostDroppable(std::move(keep));
  else
    m_keeper->channel->Post(std::move(keep));
}

void LineOutputs::Close() {
  // The keeper first: what it hands on is posted before the others close.
  if (m_keeper && m_keeper->channel) m_keeper->channel->Close();
  for (Output& output : m_outputs)
    if (output.channel) output.channel->Close();
}

std::vector<std::string> LineOutputs::Troubles() const {
  std::vector<std::string> troubles;
  for (const Output& output : m_outputs)
    if (std::string trouble = output.sink->Trouble(); !trouble.empty()) troubles.push_back(std::move(trouble));
  return troubles;
}

bool LineOutputs::LostRecords() const {
  for (const Output& output : m_outputs)
    if (output.sink->LostRecords()) return true;
  return false;
}

// Sums the skipped posts of every channel opened, the keeper's included.
uint64_t LineOutputs::Dropped() const {
  uint64_t dropped = 0;
  for (const Output& output : m_outputs)
    if (output.channel) dropped += output.channel->Dropped();
  return dropped;
}
