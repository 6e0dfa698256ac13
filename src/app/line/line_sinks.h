// The production line's sinks, each in a file of its own; the line registers them in one place
// (ProductionLine::RegisterOutputs).
#pragma once
#include <memory>
#include <string>

#include "app/line/line_board.h"
#include "app/line/line_event_json.h"
#include "app/line/line_sink.h"

class BoxLog;
class LinePage;

// The board on standard error. showStart: the line's first words (what it loads, the ports) go
// above the board; quietWarning: a short finish's warning is said even though the board is silent.
std::unique_ptr<LineSink> MakeBoardSink(std::unique_ptr<LineBoard> board, bool showStart, bool quietWarning);
// --json: every event as a line on standard output; a box only once its record is in the log.
std::unique_ptr<LineSink> MakeJsonSink(EventStamp stamp);
// --log: each box's record, synced to the disk before anything that follows records sees the box.
std::unique_ptr<LineSink> MakeLogSink(BoxLog& log, std::string path);
#ifndef _WIN32
// --http: the live page's state and its /events clients.
std::unique_ptr<LineSink> MakePageSink(LinePage& page, EventStamp stamp);
#endif
