// The production line's sinks. Each is a file of its own (*_sink.cpp, built as it appears) that
// defines its maker; line_sinks.cpp lists the makers, one line each, in the order the line
// registers them. The line hands every maker the same setup, and each decides whether it is asked for.
#pragma once
#include <memory>
#include <vector>

#include "app/line/line_board.h"
#include "app/line/line_event_json.h"
#include "app/line/line_options.h"
#include "app/line/line_sink.h"

class BoxLog;
class LinePage;

// What a sink may be made of: the line's options and what the line opened for its outputs.
struct LineSinkSetup {
  const LineOptions& options;
  const EventStamp& stamp;              // the station and version on every JSON line
  std::unique_ptr<LineBoard>& board;    // the board; its sink takes it
  BoxLog* log = nullptr;                // the open --log, or none
  LinePage* page = nullptr;             // the running --http page, or none
};

// A sink's maker: its sink, or none when the setup does not ask for it.
using LineSinkMaker = std::unique_ptr<LineSink> (*)(LineSinkSetup& setup);

// Every sink the setup asks for, in registration order.
std::vector<std::unique_ptr<LineSink>> MakeLineSinks(LineSinkSetup& setup);
