// Where the line's sinks are registered: a new output is its own file and one line below.
#include "app/line/line_sinks.h"

#define NORQ_LINE_SINKS(SINK)                                                                      \
  SINK(Board) /* the board on standard error */                                                    \
  SINK(Json)  /* --json: the events on standard output */                                          \
  SINK(Log)   /* --log: each box's record */                                                       \
  SINK(Page)  /* --http: the live page and its metrics */

#define NORQ_DECLARE_SINK(Name) std::unique_ptr<LineSink> Make##Name##Sink(LineSinkSetup& setup);
NORQ_LINE_SINKS(NORQ_DECLARE_SINK)
#undef NORQ_DECLARE_SINK

std::vector<std::unique_ptr<LineSink>> MakeLineSinks(LineSinkSetup& setup) {
  static const LineSinkMaker kMakers[] = {
#define NORQ_SINK_MAKER(Name) &Make##Name##Sink,
      NORQ_LINE_SINKS(NORQ_SINK_MAKER)
#undef NORQ_SINK_MAKER
  };
  std::vector<std::unique_ptr<LineSink>> sinks;
  for (LineSinkMaker make : kMakers)
    if (std::unique_ptr<LineSink> sink = make(setup)) sinks.push_back(std::move(sink));
  return sinks;
}
