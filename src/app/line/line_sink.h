// One output of the production line (the board, --json, the log, the page): it takes the line's
// events on a thread of its own, so that no box ever waits for it.
#pragma once
#include <string>

#include "app/line/line_event.h"

class OutputChannel;

class LineSink {
 public:
  // Where a sink stands towards the box records. Independent: it takes each event as soon as the
  // line emits it (the board). KeepsRecords: it keeps each box's record (the log; one at most).
  // FollowsRecords: it takes every event after the record keeper has (--json, the page), so that
  // a box it tells of is in the log already, and it hears whether it is.
  enum class Place { Independent, KeepsRecords, FollowsRecords };

  virtual ~LineSink() = default;
  virtual Place Where() const { return Place::Independent; }
  // Before the first event, the channel the sink's events come through (its dropped count).
  virtual void Attach(const OutputChannel&) {}
  // On the sink's thread: each event once, in the order the line emitted them. Progress may be
  // skipped when the sink lags; nothing else ever is.
  virtual void Take(const LineEvent& event) = 0;
  // The record keeper's part, on its thread, instead of Take for a box and for the end: keeps the
  // box's record and says on the event whether it is kept (`logged`); puts on the end how many
  // records were not (`recordsUnwritten`). The sinks that follow records take the event so marked.
  virtual void Keep(LineEvent&) {}
  // Once every sink's thread has ended: what the sink could not do, in words for the end of the
  // run after the summary (empty: nothing), and whether that cost records (exit code 4).
  virtual std::string Trouble() const { return std::string(); }
  virtual bool LostRecords() const { return false; }
};
