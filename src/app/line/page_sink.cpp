// --http: the live page takes the line's events (its state, its metrics, its /events streams).
#include "app/line/line_sinks.h"

#ifdef _WIN32
// The page is served on Linux only: a Windows line is never asked for it.
std::unique_ptr<LineSink> MakePageSink(LineSinkSetup&) { return nullptr; }
#else
#include "app/console/output_channel.h"
#include "app/page/page_server.h"

namespace {

class PageSink : public LineSink {
 public:
  PageSink(LinePage& page, EventStamp stamp) : m_page(page), m_stamp(std::move(stamp)) {}
  // A box's record on the page is the one the log holds.
  Place Where() const override { return Place::FollowsRecords; }
  void Attach(const OutputChannel& channel) override { m_channel = &channel; }

  void Take(const LineEvent& event) override {
    if (event.kind == LineEvent::Kind::Alert) return;
    // What the page's clients missed of the progress: the page counts it among its dropped events.
    const uint64_t dropped = m_channel ? m_channel->Dropped() : 0;
    m_page.Take(event, LineEventJson(event, m_stamp), dropped - m_dropped);
    m_dropped = dropped;
    // The page has told its clients every event; their streams end.
    if (event.kind == LineEvent::Kind::End) m_page.Stop();
  }

 private:
  LinePage& m_page;
  const EventStamp m_stamp;
  const OutputChannel* m_channel = nullptr;
  uint64_t m_dropped = 0;
};

}  // namespace

std::unique_ptr<LineSink> MakePageSink(LineSinkSetup& setup) {
  if (!setup.page) return nullptr;
  return std::make_unique<PageSink>(*setup.page, setup.stamp);
}
#endif
