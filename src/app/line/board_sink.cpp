// The board: what each port does, on standard error. Its words are chosen here, from the events.
#include <cstdio>
#include <vector>

#include "app/console/cli_ports.h"
#include "app/console/human_text.h"
#include "app/line/line_sinks.h"
#include "norq_version.h"
#include "ports/port_identity.h"
#include "ui/status_texts.h"

namespace {

class BoardSink : public LineSink {
 public:
  BoardSink(std::unique_ptr<LineBoard> board, bool showStart, bool quietWarning)
      : m_board(std::move(board)), m_showStart(showStart), m_quietWarning(quietWarning) {}

  void Take(const LineEvent& event) override {
    if (event.port >= m_lastBoxFailed.size()) m_lastBoxFailed.resize(event.port + 1, false);
    const size_t port = event.port;
    switch (event.kind) {
      case LineEvent::Kind::Start:
        if (m_showStart) TellStart(event);
        m_ports = event.ports.size();
        break;
      case LineEvent::Kind::Status:
        // A failed box's reason stays on its port's line until the next box has begun: whoever
        // walks by should still see why.
        if (event.state == PortState::Stalled)
          m_board->Stalled(port, event.text);
        else if (event.state != PortState::Waiting || !m_lastBoxFailed[port])
          m_board->Status(port, event.text, event.state == PortState::Serving);
        break;
      case LineEvent::Kind::Progress:
        // A stalled box asks again: serving, from where it is.
        if (event.resumed)
          m_board->Status(port, kProcessingText, false);
        else
          m_board->Progress(port, event.bytes, event.total, event.seconds);
        break;
      case LineEvent::Kind::Alert:
        m_board->Status(port, AlertText(event.alert, event.text), false);
        break;
      case LineEvent::Kind::Box:
        BoxEnded(event);
        break;
      case LineEvent::Kind::PortFailed:
        m_board->Status(port, event.text, false);
        break;
      case LineEvent::Kind::Retry:
        m_board->Retried(port, event.text);
        break;
      case LineEvent::Kind::Reset:
        // A reset that went well leaves a failed box's reason there, as the waiting does.
        if (event.resetWentWrong || !m_lastBoxFailed[port]) m_board->Status(port, event.text, false);
        break;
      case LineEvent::Kind::PortJoined:
        // A port new to the line gets a row; one that came back has its own.
        if (port >= m_ports) {
          m_board->AddPort(event.device);
          m_ports = port + 1;
        }
        break;
      case LineEvent::Kind::Stopping:
      case LineEvent::Kind::Notice:
        m_board->Notice(event.text);
        break;
      case LineEvent::Kind::End:
        m_board->Finish();
        break;
      case LineEvent::Kind::PortLeft:
        break;
    }
  }

 private:
  void TellStart(const LineEvent& event) {
    const uint64_t size = event.image.size;
    const std::string sizeText =
        HumanBytes(static_cast<double>(size)) + (size >= 1024 ? ", " + std::to_string(size) + " bytes" : std::string());
    std::string ports;
    for (const SSerInfo& port : event.ports) ports += (ports.empty() ? "" : ", ") + TerminalText(port.strDevicePath);
    // Ahead of everything the board draws: the board stands below it.
    std::fprintf(stderr, "norq: version %s, image %s (%s), SHA-256 %s\nnorq: ports: %s\n", NORQ_VERSION,
                 TerminalText(event.image.path).c_str(), sizeText.c_str(), event.image.sha256.c_str(),
                 ports.empty() ? "none yet" : ports.c_str());
    std::fflush(stderr);
  }

  void BoxEnded(const LineEvent& event) {
    std::string shown;
    if (event.outcome == PortState::Completed) {
      shown = "completed in " + SecondsText(event.seconds);
      if (event.bootSeen) shown += ", booted in " + SecondsText(event.bootSeconds);
      if (event.attempts > 1) shown += " on try " + std::to_string(event.attempts);
    } else {
      // The stable word first: a line cut to the terminal's width still tells the reasons apart.
      shown = event.outcome == PortState::Interrupted ? std::string("interrupted")
                                                      : "failed " + event.reason + ": " + event.reasonText;
      if (event.seconds > 0) shown += " after " + SecondsText(event.seconds);
      if (event.attempts > 1) shown += " (" + std::to_string(event.attempts) + " tries)";
    }
    if (!event.boxId.empty()) shown += ", box " + event.boxId;
    m_lastBoxFailed[event.port] = event.outcome == PortState::Failed;
    if (!event.warning.empty()) {
      m_board->Status(event.port, event.warning, false);
      // A quiet line still tells it: its exit code alone would say success.
      if (m_quietWarning) std::fprintf(stderr, "norq: %s: %s\n", TerminalText(event.device).c_str(), event.warning.c_str());
    }
    m_board->BoxEnded(event.port, shown, event.portCompleted, event.portFailed, event.lineCompleted,
                      event.lineFailed, event.portInterrupted, event.lineInterrupted);
  }

  std::unique_ptr<LineBoard> m_board;
  const bool m_showStart, m_quietWarning;
  std::vector<bool> m_lastBoxFailed;  // by port: its last box failed, and its reason is still shown
  size_t m_ports = 0;                 // rows on the board
};

}  // namespace

std::unique_ptr<LineSink> MakeBoardSink(LineSinkSetup& setup) {
  // --json owns standard output and the board says nothing above it; a quiet board still warns.
  if (!setup.board) return nullptr;
  const bool quiet = setup.options.quiet, json = setup.options.json;
  return std::make_unique<BoardSink>(std::move(setup.board), !quiet && !json, quiet && !json);
}
