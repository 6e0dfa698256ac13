// The single command's picture on stderr: the status lines the Windows program shows, and a
// progress bar (redrawn in place on a terminal, a line every tenth otherwise). It is drawn on its
// output's own thread, from events the port hands over without waiting.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "station/box_words.h"
#include "app/console/output_channel.h"
#include "station/port_station.h"

class ConsoleBar : public StationObserver {
 public:
  ConsoleBar(std::FILE* out, bool quiet, bool terminal);

  // StationObserver: on the port's threads; each hands its event to the output and returns.
  void OnWaiting(size_t station, unsigned box) override;
  void OnBoxStarted(size_t station, unsigned box) override;
  void OnProgress(size_t station, const ServedPiece& piece, double seconds) override;
  void OnBoxEnded(size_t station, const BoxResult& result) override;
  void OnPortProblem(size_t station, const PortProblem& problem) override;
  void OnAlert(size_t station, CommAlert alert, const std::string& text) override;
  void OnBooting(size_t station, unsigned box) override;
  // The monitor: what the box prints goes to its own output (standard output), escaped.
  void OnBoxOutput(size_t station, const std::string& bytes) override;
  // The line said when the port stays open after the load (the boot check's wait, the monitor).
  void SetAfterDoneLine(const std::string& line) { m_bootWait = line; }

  // The terminal's width now (0: unknown, taken as 80); without it the bar fits 80 columns.
  void SetColumns(std::function<int()> columns) { m_columns = std::move(columns); }
  // A line of the command's own ("norq: ..."), in order with the picture.
  void Say(const std::string& line);
  // Everything handed over so far is on the screen, the bar's line ended.
  void Flush();

  // What happened, for the end's words (the main thread, after the station has ended).
  bool Ended() const { return m_ended; }
  const BoxResult& Result() const { return m_result; }
  bool HadPortProblem() const { return m_hadProblem; }
  const PortProblem& Problem() const { return m_problem; }

 private:
  // The output's thread only.
  void Status(const char* text);
  void DrawBar(uint64_t bytes, uint64_t total, double seconds, bool force);
  void EndBar();

  std::FILE* const m_out;
  const bool m_quiet;
  const bool m_terminal;
  // The output's thread only.
  int m_lastPlainDecile = -1;
  bool m_barOpen = false;
  size_t m_barLength = 0;  // of the bar's line on the screen
  std::function<int()> m_columns;
  std::chrono::steady_clock::time_point m_lastDraw;
  // Written on the port's thread before the station ends, read after it has.
  bool m_ended = false;
  BoxResult m_result;
  bool m_hadProblem = false;
  PortProblem m_problem;
  std::FILE* m_boxOut = stdout;
  ConsoleEscaper m_escaper;      // the output's thread
  bool m_boxLineOpen = false;    // the box's last line shown has no end yet
  std::string m_bootWait;
  bool m_completedShown = false;  // the output's thread
  // The last progress told (the port's thread), for a full bar at the load's end.
  std::atomic<uint64_t> m_imageSize{0};
  double m_lastSeconds = 0;  // the output's thread
  OutputChannel m_channel;  // last: its thread ends before the members it uses go
};
