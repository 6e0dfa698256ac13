// A transfer seen from the box: the test plays the boot loader over a real pty against the
// dialog's logic in the headless host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "download/end_report.h"
#include "download/image_snapshot.h"
#include "support/box_script.h"
#include "support/headless_host.h"
#include "support/pty.h"
#include "support/temp_dir.h"
#include "ui/norq_dlg.h"

using namespace std::chrono_literals;

namespace {

class MemorySettings : public DialogSettings {
 public:
  void LoadOrCreate(std::string* port, std::string* file) override {
    if (exists) {
      *port = port_;
      *file = file_;
    }
    exists = true;
  }
  void SavePort(const std::string& p) override {
    if (exists) port_ = p;
  }
  void SaveFile(const std::string& f) override {
    if (exists) file_ = f;
  }
  bool exists = false;
  std::string port_, file_;
};

const Bytes kBurst = {0x0D, 0x01, 0x0D, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00};

class Transfer : public ::testing::Test {
 protected:
  enum class Image { File, SnapshotOnly };
  void Start(size_t imageSize, bool autoStart = false, Image source = Image::File) {
    ASSERT_TRUE(pty.Ok());
    image = dir.Image("image.ird", imageSize);
    bytes = TempDir::Read(image);
    std::shared_ptr<const ImageSnapshot> snapshot;
    if (source == Image::SnapshotOnly) {
      // Taken by the one who set the transfer up; the file is gone before the dialog starts.
      snapshot = ImageSnapshot::Load(image);
      ASSERT_TRUE(snapshot);
      ASSERT_EQ(std::remove(image.c_str()), 0);
    }
    DialogServices services;
    services.settings = &settings;
    std::string path = pty.SlavePath();
    services.discoverPorts = [path](PortList& list) { list.push_back(SSerInfo{path, "", "Test pty", FALSE, ""}); };
    dlg = std::make_unique<CNorqDlg>(autoStart ? image : std::string(), host, services);
    host.Attach(*dlg);
    dlg->m_pSharedImage = snapshot;
    dlg->OnInitDialog();
    if (!autoStart) {
      dlg->m_strFileEdit = image;
      dlg->OnLoad();
    }
    ASSERT_EQ(host.Text(IDC_STATUS_TEXT), "Waiting For Request. Reset SetTop Box.");
    // The deadline only keeps a broken test from hanging: on a machine whose cores are busy the
    // worker may take seconds to send the burst.
    ASSERT_EQ(box.TakeRaw(10, 30s), kBurst) << "the wake-up burst";
  }
  void Hello(unsigned char tag = 0x11) {
    box.Send(MakeFrame(tag, 1, {}));
    auto reply = box.TakeFrame(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag, tag);
    EXPECT_EQ(reply->cmd, 2);
    EXPECT_TRUE(reply->payload.empty());
    EXPECT_TRUE(reply->sumOk);
  }
  // Asks for length bytes at offset; returns the reply's payload or nothing.
  // Returns once the core has counted the piece as well: it does so when its write returns, which
  // may come after the box has the reply, and only then has it reset the watchdog.
  std::optional<Bytes> Read(uint16_t length, uint32_t offset, unsigned char tag = 0x22,
                            std::chrono::milliseconds wait = 3s) {
    const uint64_t served = dlg->m_nBytesServed.load();
    box.Send(MakeFrame(tag, 4, ReadPayload(length, offset)));
    auto reply = box.TakeFrame(wait);
    if (!reply) return std::nullopt;
    EXPECT_TRUE(box.Pump([&] { return dlg->m_nBytesServed.load() >= served + length; }, 10s))
        << "the core never counted the piece the box got";
    EXPECT_EQ(reply->tag, tag);
    EXPECT_EQ(reply->cmd, 5);
    EXPECT_TRUE(reply->sumOk);
    return reply->payload;
  }
  Bytes Slice(size_t offset, size_t length) const {
    return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
  }
  // A sparse image of size bytes, all zeros but for its tail, loaded as the operator would.
  void LoadSparse(uint64_t size, const Bytes& tail = {}) {
    ASSERT_TRUE(pty.Ok());
    image = dir.Write("large.ird", {});
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(size)), 0);
    if (!tail.empty()) {
      ASSERT_TRUE(TempDir::Overwrite(image, static_cast<off_t>(size - tail.size()), tail));
    }
    DialogServices services;
    services.settings = &settings;
    std::string path = pty.SlavePath();
    services.discoverPorts = [path](PortList& list) { list.push_back(SSerInfo{path, "", "Test pty", FALSE, ""}); };
    dlg = std::make_unique<CNorqDlg>(std::string(), host, services);
    host.Attach(*dlg);
    dlg->OnInitDialog();
    dlg->m_strFileEdit = image;
    dlg->OnLoad();
  }
  bool WaitWorkerEnd() {
    return box.Pump([&] { return !dlg->IsWorkerAlive(); }, 5s);
  }
  void ExpectIdleAfterEnd() {
    EXPECT_FALSE(dlg->m_comm.IsOpen());
    EXPECT_EQ(dlg->m_comm.m_QueueRead.GetSize(), 0);
    EXPECT_EQ(dlg->m_bRunning.load(), 0);
    EXPECT_EQ(dlg->m_bFileReady, 0);
    EXPECT_EQ(dlg->m_nFileSize, 0u);
    EXPECT_FALSE(host.TimerRunning(TIMER_WATCHDOG));
    for (int id : {IDC_CHOOSE_FILE, IDC_FILE_EDIT, IDC_LOAD, IDC_PORT_COMBO}) EXPECT_TRUE(host.Enabled(id)) << id;
  }

  TempDir dir;
  PtyPair pty;
  HeadlessHost host;
  MemorySettings settings;
  std::unique_ptr<CNorqDlg> dlg;
  BoxScript box{pty, host};
  std::string image;
  Bytes bytes;
};

}  // namespace

TEST_F(Transfer, ServesEveryPieceWithItsTagAndCompletes) {
  ASSERT_NO_FATAL_FAILURE(Start(1000));
  for (int id : {IDC_CHOOSE_FILE, IDC_FILE_EDIT, IDC_LOAD, IDC_PORT_COMBO}) EXPECT_FALSE(host.Enabled(id)) << id;
  ASSERT_NO_FATAL_FAILURE(Hello(0x5A));
  // The worker answers the box first and tells the window after: wait for the note itself.
  box.Pump([&] { return host.Text(IDC_STATUS_TEXT) == "Downloading Processing.."; }, 5s);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Downloading Processing..");
  EXPECT_EQ(Read(600, 0, 0x01), Slice(0, 600));
  box.Pump([&] { return host.Text(IDC_PERCENT_TEXT) == "0%"; }, 5s);
  EXPECT_EQ(host.Text(IDC_PERCENT_TEXT), "0%");
  EXPECT_EQ(Read(390, 600, 0xFE), Slice(600, 390));
  box.Pump([&] { return host.Text(IDC_PERCENT_TEXT) == "60%"; }, 5s);
  EXPECT_EQ(host.Text(IDC_PERCENT_TEXT), "60%");
  EXPECT_EQ(Read(10, 990), Slice(990, 10)) << "a range ending exactly at the end is served";
  EXPECT_EQ(Read(1, 999), Slice(999, 1)) << "the last byte";
  EXPECT_EQ(Read(0, 500), Bytes{}) << "a read of length 0 gets an empty reply";
  box.Pump([&] { return dlg->m_nBytesServed.load() == 1001u; }, 5s);
  EXPECT_EQ(dlg->m_nBytesServed.load(), 1001u);

  box.Send(MakeFrame(0x33, 6, {}));
  ASSERT_TRUE(WaitWorkerEnd());
  // The bar goes to 100 and at once to 0; the completion text is held, then cleared.
  ASSERT_GE(host.m_progressHistory.size(), 3u);
  EXPECT_NE(std::find(host.m_progressHistory.begin(), host.m_progressHistory.end(), 100), host.m_progressHistory.end());
  EXPECT_EQ(host.m_progress, 0);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Completely Transfered!");
  EXPECT_TRUE(dlg->m_bCompleted);
  ExpectIdleAfterEnd();
  EXPECT_TRUE(dlg->m_strFilePath.empty());
  EXPECT_EQ(dlg->m_strFileEdit, image) << "the file box still names the file for another run";
  host.Tick(*dlg, TIMER_STATUS, 60);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Completely Transfered!");
  host.Tick(*dlg, TIMER_STATUS, 1);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "");
}

TEST_F(Transfer, AnImageRewrittenDuringTheTransferIsServedAsItWasAtTheStart) {
  ASSERT_NO_FATAL_FAILURE(Start(8000));
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_EQ(Read(2000, 0), Slice(0, 2000));
  // Another image of the same size copied over this one, in place, between two pieces; then one
  // cut short.
  dir.Image("image.ird", 8000, 99);
  ASSERT_NE(TempDir::Read(image), bytes);
  EXPECT_EQ(Read(2000, 2000), Slice(2000, 2000));
  ASSERT_EQ(truncate(image.c_str(), 100), 0);
  EXPECT_EQ(Read(4000, 4000), Slice(4000, 4000));
  box.Send(MakeFrame(0x33, 6, {}));
  ASSERT_TRUE(WaitWorkerEnd());
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Completely Transfered!");
}

// A port that goes away (the box's side of the pty closes, as an unplugged adapter does) ends the
// transfer at once. Before the box's first frame nothing else would ever end the wait; during the
// transfer the watchdog would, seconds later, but here the ticks are the test's own.
TEST_F(Transfer, APortThatGoesAwayWhileWaitingForTheBoxEndsTheWait) {
  ASSERT_NO_FATAL_FAILURE(Start(1000));
  pty.CloseMaster();
  ASSERT_TRUE(WaitWorkerEnd());
  EXPECT_TRUE(dlg->m_comm.LineGone());
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "External Error Occurred!");
  ExpectIdleAfterEnd();
}

TEST_F(Transfer, APortThatGoesAwayWhileServingEndsTheTransfer) {
  ASSERT_NO_FATAL_FAILURE(Start(1000, true));
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_EQ(Read(100, 0), Slice(0, 100));
  pty.CloseMaster();
  ASSERT_TRUE(WaitWorkerEnd());
  EXPECT_TRUE(dlg->m_comm.LineGone());
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "External Error Occurred!");
  EXPECT_FALSE(dlg->m_bCompleted);
  box.Pump([&] { return !host.ExitCodes().empty(); }, 5s);
  EXPECT_EQ(host.ExitCodes(), std::vector<int>{1});
}

TEST_F(Transfer, ReadsBeforeHelloAreNotAnsweredButCountAsTheBoxSpeaking) {
  ASSERT_NO_FATAL_FAILURE(Start(100));
  EXPECT_EQ(dlg->m_nWatchdog.load(), -1);
  EXPECT_FALSE(Read(10, 0, 0x01, 300ms));
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Downloading Processing..");
  EXPECT_EQ(dlg->m_nWatchdog.load(), 0);
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_EQ(Read(10, 0), Slice(0, 10));
}

TEST_F(Transfer, AnUnknownCommandForgetsTheHello) {
  ASSERT_NO_FATAL_FAILURE(Start(100));
  ASSERT_NO_FATAL_FAILURE(Hello());
  box.Send(MakeFrame(0x40, 3, {1, 2, 3}));
  EXPECT_FALSE(Read(10, 0, 0x41, 300ms));
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_EQ(Read(10, 0), Slice(0, 10));
}

TEST_F(Transfer, BrokenFramesAreIgnoredAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(100));
  ASSERT_NO_FATAL_FAILURE(Hello());
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"bad sum", MakeFrame(0x50, 4, ReadPayload(10, 0), +1)},
      {"broken sync", [] {
         Bytes b = {0x48, 0x72};
         Bytes f = MakeFrame(0x51, 4, ReadPayload(10, 0));
         b.insert(b.end(), f.begin(), f.end());
         return b;
       }()},
      // Too short to hold a length and an offset: no stale bytes are taken for numbers.
      {"short read payload", MakeFrame(0x52, 4, {0x00, 0x0A})},
      {"noise only", {0x00, 0x13, 0x11, 0x72, 0xFF}},
  };
  for (const Case& c : cases) {
    dlg->m_nWatchdog = 2;
    box.Send(c.wire);
    EXPECT_FALSE(box.TakeFrame(700ms)) << c.name;
    EXPECT_EQ(dlg->m_nWatchdog.load(), 2) << c.name << ": a broken frame is not the box speaking";
    // The hello still holds: a proper request right after is served.
    EXPECT_EQ(Read(10, 20, 0x60), Slice(20, 10)) << c.name;
  }
}

TEST_F(Transfer, RequestPastTheEndEndsWithAnError) {
  ASSERT_NO_FATAL_FAILURE(Start(1000));
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_FALSE(Read(10, 991, 0x01, 500ms));
  ASSERT_TRUE(WaitWorkerEnd());
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Error : File size is over.");
  EXPECT_FALSE(dlg->m_bCompleted);
  ExpectIdleAfterEnd();
  // No completion note follows the error: the text stays for its hold, then goes.
  host.Tick(*dlg, TIMER_STATUS, 61);
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "");
}

TEST_F(Transfer, RangesPastTheEndAreRefusedEvenWhenTheirSumWraps) {
  // In 32 bits 0xFFFFFFF0 + 16 is 0, inside the image: the range still ends past it and is never
  // served. The window has always called a wrapping range a failed read (it passed the size check
  // in 32 bits and failed at the seek), and one that merely ends past the image an oversize.
  const struct {
    const char* name;
    uint32_t offset;
    uint16_t length;
    const char* status;
  } cases[] = {
      {"sum wraps to 0", 0xFFFFFFF0u, 16, "Error : Reading is fail."},
      {"sum wraps into the image", 0xFFFFFFFFu, 50, "Error : Reading is fail."},
      {"offset at 2^31", 0x80000000u, 1, "Error : File size is over."},
      {"ends one byte past the image", 91u, 10, "Error : File size is over."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dlg.reset();
    ASSERT_NO_FATAL_FAILURE(Start(100));
    ASSERT_NO_FATAL_FAILURE(Hello());
    EXPECT_FALSE(Read(c.length, c.offset, 0x01, 500ms));
    ASSERT_TRUE(WaitWorkerEnd());
    EXPECT_EQ(host.Text(IDC_STATUS_TEXT), c.status);
  }
}

TEST_F(Transfer, TheProgressOfALargeImageIsRightPastFortyTwoMegabytes) {
  // 45,000,000 x 100 does not fit in 32 bits. The image is sparse: only its size matters.
  LoadSparse(46000000);
  // 46 MB are read before the burst: slow under a sanitizer.
  ASSERT_EQ(box.TakeRaw(10, 60s), kBurst);
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_EQ(Read(100, 45000000), Bytes(100, 0));
  box.Pump([&] { return host.Text(IDC_PERCENT_TEXT) == "97%"; }, 5s);
  EXPECT_EQ(host.Text(IDC_PERCENT_TEXT), "97%");
}

// An image too large to hold in memory is not read into it: it is served from a private copy
// (on Windows from the file, which nobody may write to while it is open). Changed by another
// program during the transfer, the box still gets the bytes it had at the start.
TEST_F(Transfer, ALargeImageIsServedAsItWasThoughItsFileChanges) {
  const uint64_t size = ImageSnapshot::kMaxHeldBytes + 100000;
  const Bytes tail(1000, 0x5A);
  LoadSparse(size, tail);
  ASSERT_EQ(box.TakeRaw(10, 60s), kBurst);
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_EQ(Read(1000, static_cast<uint32_t>(size - 1000)), tail);
  EXPECT_EQ(Read(2048, 1000), Bytes(2048, 0));
  ASSERT_TRUE(TempDir::Overwrite(image, 0, Bytes(4000, 0x77)));
  EXPECT_EQ(Read(2048, 0, 0x22), Bytes(2048, 0));
  EXPECT_EQ(Read(1000, static_cast<uint32_t>(size - 1000), 0x23), tail);
}

TEST_F(Transfer, AReplyCutOffByTheStopIsNotCountedAsServed) {
  ASSERT_NO_FATAL_FAILURE(Start(70000));
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_EQ(Read(100, 0), Slice(0, 100));
  box.Pump([&] { return dlg->m_nBytesServed.load() == 100u; }, 5s);
  // A long reply the box does not read stays stuck in the write; the stop aborts it.
  box.Send(MakeFrame(0x70, 4, ReadPayload(65535, 100)));
  host.Serve([&] { return dlg->m_bSending.load(); }, 5s);
  ASSERT_TRUE(dlg->m_bSending.load());
  dlg->ResetTransfer();
  ASSERT_TRUE(WaitWorkerEnd());
  EXPECT_EQ(dlg->m_nBytesServed.load(), 100u);
}

TEST_F(Transfer, DoneBeforeAnyHelloCompletes) {
  ASSERT_NO_FATAL_FAILURE(Start(10));
  box.Send(MakeFrame(0x01, 6, {}));
  ASSERT_TRUE(WaitWorkerEnd());
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Completely Transfered!");
  EXPECT_TRUE(dlg->m_bCompleted);
}

TEST_F(Transfer, EmptyImageCountsAsAllThere) {
  ASSERT_NO_FATAL_FAILURE(Start(0));
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_EQ(Read(0, 0), Bytes{});
  box.Pump([&] { return host.Text(IDC_PERCENT_TEXT) == "100%"; }, 5s);
  EXPECT_EQ(host.Text(IDC_PERCENT_TEXT), "100%");
}

TEST_F(Transfer, WatchdogWaitsForTheBoxThenEndsASilentOne) {
  ASSERT_NO_FATAL_FAILURE(Start(100));
  host.Tick(*dlg, TIMER_WATCHDOG, 20);
  EXPECT_TRUE(dlg->m_comm.IsOpen()) << "no expiry before the box has spoken";
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Waiting For Request. Reset SetTop Box.");
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_EQ(Read(10, 0), Slice(0, 10));
  // The silence counts from the reply's end, which the worker marks after the box has the reply:
  // the ticks wait for that mark (the piece counted as served), not for the reply's bytes.
  box.Pump([&] { return dlg->m_nBytesServed.load() == 10u; }, 5s);
  ASSERT_EQ(dlg->m_nBytesServed.load(), 10u);
  host.Tick(*dlg, TIMER_WATCHDOG, 3);
  EXPECT_TRUE(dlg->m_comm.IsOpen());
  host.Tick(*dlg, TIMER_WATCHDOG, 1);
  EXPECT_FALSE(dlg->m_comm.IsOpen());
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "External Error Occurred!");
  ASSERT_TRUE(WaitWorkerEnd());
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "External Error Occurred!") << "the worker's end note repeats it";
  EXPECT_FALSE(dlg->m_bCompleted);
  ExpectIdleAfterEnd();
}

TEST_F(Transfer, WatchdogDoesNotCountWhileALongReplyIsOnTheWire) {
  ASSERT_NO_FATAL_FAILURE(Start(70000));
  ASSERT_NO_FATAL_FAILURE(Hello());
  // Ask for a long piece and do not read it: the reply fills the pty and the write waits, as a
  // 65535-byte reply does on a real line for 5.7 s at 115200.
  box.Send(MakeFrame(0x70, 4, ReadPayload(65535, 0)));
  // Serve the dialog without reading the line, so that the reply stays stuck.
  host.Serve([&] { return dlg->m_bSending.load(); }, 5s);
  ASSERT_TRUE(dlg->m_bSending.load());
  host.Tick(*dlg, TIMER_WATCHDOG, 8);
  EXPECT_TRUE(dlg->m_comm.IsOpen()) << "the box cannot speak before it has the reply";
  EXPECT_EQ(dlg->m_nWatchdog.load(), 0) << "no tick counted while the reply was on the wire";
  // Ticks that counted while the reply was on the wire (past its budget, on a slow line) are
  // forgotten when it has gone out: the box's silence starts then.
  dlg->m_nWatchdog = 3;
  auto reply = box.TakeFrame(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, Slice(0, 65535));
  box.Pump([&] { return !dlg->m_bSending.load(); }, 5s);
  EXPECT_EQ(dlg->m_nWatchdog.load(), 0) << "the silence counts from the end of the reply";
}

// The ends of a transfer racing each other: the box's completion or the worker's error that was
// already on its way when the watchdog expired is handled after the expiry. It finds the
// transfer ended and changes nothing.
TEST_F(Transfer, AnEndThatArrivesAfterTheWatchdogsChangesNothing) {
  const struct {
    const char* name;
    UINT msg;
    WPARAM text;
  } lateEnds[] = {
      {"completion", WM_DL_FINISH, 0},
      {"error", WM_DL_ERROR_END, reinterpret_cast<WPARAM>("Error : Reading is fail.")},
  };
  for (const auto& late : lateEnds) {
    SCOPED_TRACE(late.name);
    dlg.reset();
    ASSERT_NO_FATAL_FAILURE(Start(100));
    ASSERT_NO_FATAL_FAILURE(Hello());
    host.Tick(*dlg, TIMER_WATCHDOG, 4);
    ASSERT_EQ(host.Text(IDC_STATUS_TEXT), "External Error Occurred!");
    dlg->OnWorkerMessage(late.msg, late.text, 0);
    EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "External Error Occurred!");
    ASSERT_TRUE(WaitWorkerEnd());
    ExpectIdleAfterEnd();
  }
}

TEST_F(Transfer, AFileDroppedWhileTheExpiredWorkerLeavesKeepsItsSize) {
  ASSERT_NO_FATAL_FAILURE(Start(100));
  ASSERT_NO_FATAL_FAILURE(Hello());
  host.Tick(*dlg, TIMER_WATCHDOG, 4);
  ASSERT_TRUE(dlg->IsWorkerAlive()) << "the worker has not yet seen the end";
  const std::string other = dir.Image("other.ird", 5000, 3);
  dlg->OnDropFiles(other);
  ASSERT_TRUE(WaitWorkerEnd());
  EXPECT_EQ(dlg->m_nFileSize, 5000u);
  // The next load serves the dropped file whole.
  dlg->OnLoad();
  ASSERT_EQ(box.TakeRaw(10), kBurst);
  ASSERT_NO_FATAL_FAILURE(Hello());
  const Bytes otherBytes = TempDir::Read(other);
  EXPECT_EQ(Read(1000, 4000), Bytes(otherBytes.begin() + 4000, otherBytes.end()));
}

TEST_F(Transfer, StopDuringATransferClosesThePortAndEndsTheWorker) {
  ASSERT_NO_FATAL_FAILURE(Start(100));
  ASSERT_NO_FATAL_FAILURE(Hello());
  dlg->OnStopExit();
  EXPECT_EQ(host.ExitCodes(), std::vector<int>{0});
  EXPECT_FALSE(dlg->m_comm.IsOpen());
  ASSERT_TRUE(WaitWorkerEnd());
  ExpectIdleAfterEnd();
}

TEST_F(Transfer, AutomaticStartEndsTheProcessWithTheOutcome) {
  ASSERT_NO_FATAL_FAILURE(Start(100, true));
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_EQ(Read(100, 0), Slice(0, 100));
  box.Send(MakeFrame(0x01, 6, {}));
  ASSERT_TRUE(WaitWorkerEnd());
  box.Pump([&] { return !host.ExitCodes().empty(); }, 5s);
  EXPECT_EQ(host.ExitCodes(), std::vector<int>{0});
}

// Several ports serving one image start at once from one snapshot: none of them may open the
// file again (on Windows that open is unshared, and two at once refused one port its box).
TEST_F(Transfer, AnAutomaticStartFromASnapshotServesItWithoutTheFile) {
  ASSERT_NO_FATAL_FAILURE(Start(3000, true, Image::SnapshotOnly));
  EXPECT_EQ(dlg->m_nFileSize, 3000u);
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_EQ(Read(3000, 0), Slice(0, 3000));
  box.Send(MakeFrame(0x01, 6, {}));
  ASSERT_TRUE(WaitWorkerEnd());
  EXPECT_EQ(host.Text(IDC_STATUS_TEXT), "Completely Transfered!");
  box.Pump([&] { return !host.ExitCodes().empty(); }, 5s);
  EXPECT_EQ(host.ExitCodes(), std::vector<int>{0});
}

TEST_F(Transfer, AutomaticStartEndsWithFailureAfterAnErrorOrSilence) {
  ASSERT_NO_FATAL_FAILURE(Start(100, true));
  ASSERT_NO_FATAL_FAILURE(Hello());
  EXPECT_FALSE(Read(10, 95, 0x01, 500ms));
  ASSERT_TRUE(WaitWorkerEnd());
  box.Pump([&] { return !host.ExitCodes().empty(); }, 5s);
  EXPECT_EQ(host.ExitCodes(), std::vector<int>{1});
}

TEST_F(Transfer, LoadWhileTheOldWorkerIsLeavingWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(Start(100));
  ASSERT_NO_FATAL_FAILURE(Hello());
  // Stop from the user-interface side, then load at once: never two workers on one port.
  dlg->ResetTransfer();
  EXPECT_TRUE(dlg->IsWorkerAlive() || !dlg->m_comm.IsOpen());
  dlg->m_strFileEdit = image;
  dlg->OnLoad();
  EXPECT_TRUE(dlg->m_comm.IsOpen());
  EXPECT_EQ(box.TakeRaw(10), kBurst);
  ASSERT_NO_FATAL_FAILURE(Hello(0x77));
  EXPECT_EQ(Read(5, 5), Slice(5, 5));
}
