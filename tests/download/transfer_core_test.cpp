// The transfer core on its own, with no front end: the test plays the box over a real pty and
// checks the typed events and the typed end that every front end builds on.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "download/end_report.h"
#include "download/image_snapshot.h"
#include "download/transfer_core.h"
#include "platform/sync.h"
#include "support/transfer_recorder.h"
#include "support/box_script.h"
#include "support/headless_host.h"
#include "support/pty.h"

using namespace std::chrono_literals;

namespace {

using Recorder = TransferRecorder;

constexpr auto kNoHang = std::chrono::seconds(30);
const Bytes kBurst = {0x0D, 0x01, 0x0D, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00};

// Every case three times: with the port's watcher filling the queue, with the thread that
// serves the box reading its port itself, and served by the loop that serves a line's ports.
enum class Serving { Watcher, Direct, Looped };

class Core : public ::testing::TestWithParam<Serving> {
 protected:
  void Start(size_t size) { Start(size, recorder); }
  void Start(size_t size, Recorder& observer) {
    ASSERT_TRUE(pty.Ok());
    comm.SetDirectReading(GetParam() != Serving::Watcher);
    core.SetLooped(GetParam() == Serving::Looped);
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    image = ImageSnapshot::FromBytes(bytes);
    SSerInfo port{pty.SlavePath(), "", "Test pty", FALSE, ""};
    ASSERT_TRUE(comm.OpenPort(&port, core.Line().baud));
    ASSERT_EQ(comm.ReadsDirectly(), GetParam() != Serving::Watcher);
    core.Reset();
    ASSERT_TRUE(core.Start(image, &observer));
    // The deadlines of the box's waits only keep a broken test from hanging: a machine whose cores
    // are busy may take seconds to run the worker that sends the burst or the reply.
    ASSERT_EQ(box.TakeRaw(10, kNoHang), kBurst) << "the wake-up burst";
  }
  void Hello() {
    box.Send(MakeFrame(0x11, 1, {}));
    auto reply = box.TakeFrame(kNoHang);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->cmd, 2);
  }
  bool WaitEnd(std::chrono::milliseconds timeout = kNoHang) { return WaitEnd(recorder, timeout); }
  bool WaitEnd(Recorder& observer, std::chrono::milliseconds timeout = kNoHang) {
    return box.Pump([&] { return observer.Ended(); }, timeout);
  }

  PtyPair pty;
  HeadlessHost host;
  BoxScript box{pty, host};
  CCommThread comm;
  TransferCore core{comm};
  Recorder recorder;
  std::shared_ptr<const ImageSnapshot> image;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Reading, Core, ::testing::Values(Serving::Watcher, Serving::Direct, Serving::Looped),
                         [](const ::testing::TestParamInfo<Serving>& info) {
                           return info.param == Serving::Watcher  ? "Watcher"
                                  : info.param == Serving::Direct ? "Direct"
                                                                  : "Looped";
                         });

TEST_P(Core, AWholeTransferIsToldPieceByPieceAndEndsCompleted) {
  ASSERT_NO_FATAL_FAILURE(Start(300));
  ASSERT_NO_FATAL_FAILURE(Hello());
  box.Send(MakeFrame(0x22, 4, ReadPayload(200, 0)));
  ASSERT_TRUE(box.TakeFrame());
  box.Send(MakeFrame(0x23, 4, ReadPayload(100, 200)));
  ASSERT_TRUE(box.TakeFrame());
  box.Send(MakeFrame(0x24, 6, {}));
  ASSERT_TRUE(WaitEnd());
  core.Join();
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"hello", "read", "piece 0+200 200/300", "read",
                                                         "piece 200+100 300/300", "end completed"}));
  const TransferResult result = recorder.Result();
  EXPECT_TRUE(result.boxSpoke);
  EXPECT_EQ(result.bytesServed, 300u);
  EXPECT_EQ(result.imageSize, 300u);
}

TEST_P(Core, EachFaultEndsWithItsOwnEnd) {
  const struct {
    const char* name;
    uint32_t offset;
    uint16_t length;
    bool wraps;
  } pastEnd[] = {
      {"one byte past", 91, 10, false},
      {"a 32-bit sum that wraps into the image", 0xFFFFFFF0u, 32, true},
  };
  for (const auto& c : pastEnd) {
    SCOPED_TRACE(c.name);
    Recorder observer;
    ASSERT_NO_FATAL_FAILURE(Start(100, observer));
    ASSERT_NO_FATAL_FAILURE(Hello());
    box.Send(MakeFrame(0x22, 4, ReadPayload(c.length, c.offset)));
    ASSERT_TRUE(WaitEnd(observer));
    core.Join();
    EXPECT_FALSE(box.TakeFrame(200ms)) << "a request past the end gets no reply";
    const TransferResult result = observer.Result();
    EXPECT_EQ(result.end, TransferEnd::PastEnd);
    EXPECT_EQ(result.requestOffset, c.offset);
    EXPECT_EQ(result.requestLength, c.length);
    EXPECT_EQ(result.rangeWraps, c.wraps);
    comm.ClosePort();
    comm.m_QueueRead.Clear();
  }
}

TEST_P(Core, ASilentBoxAndAVanishedPortAreToldApart) {
  // The port goes away: the end comes at once, as its own end, not as the watchdog's silence.
  ASSERT_NO_FATAL_FAILURE(Start(100));
  ASSERT_NO_FATAL_FAILURE(Hello());
  pty.CloseMaster();
  ASSERT_TRUE(box.Pump([&] { return recorder.Ended(); }, 3s)) << "long before the watchdog's 4.8 s";
  core.Join();
  EXPECT_EQ(recorder.Result().end, TransferEnd::PortGone);
}

TEST_P(Core, TheCoresOwnWatchdogEndsASilentBoxOnlyAfterItSpoke) {
  ASSERT_NO_FATAL_FAILURE(Start(100));
  // Nothing times out before the box's first word.
  EXPECT_FALSE(box.Pump([&] { return recorder.Ended(); }, 7s));
  ASSERT_NO_FATAL_FAILURE(Hello());
  ASSERT_TRUE(WaitEnd());
  core.Join();
  EXPECT_EQ(recorder.Result().end, TransferEnd::Silent);
  EXPECT_FALSE(comm.IsOpen()) << "an expiry closes the port: a reply stuck on the wire ends with it";
}

TEST_P(Core, AStopEndsTheTransferAndAStopBeforeItsStartSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(100));
  EXPECT_TRUE(core.End(TransferEnd::Stopped));
  EXPECT_FALSE(core.End(TransferEnd::Silent)) << "the first end stands";
  ASSERT_TRUE(WaitEnd());
  core.Join();
  EXPECT_EQ(recorder.Result().end, TransferEnd::Stopped);
  EXPECT_FALSE(recorder.Result().boxSpoke);

  // Stopped between two transfers: the next one ends as it begins, and the box hears nothing.
  core.Reset();
  core.End(TransferEnd::Stopped);
  const TransferResult next = core.Run(image, nullptr);
  EXPECT_EQ(next.end, TransferEnd::Stopped);
  EXPECT_TRUE(box.TakeRaw(1, 300ms).empty()) << "no wake-up burst";
}

// The box says DONE and its port vanishes right after (the box switched off, the adapter pulled)
// while norq is still busy with the piece before: the DONE is in, so the box has the whole image,
// and the port's end that norq sees first changes nothing.
TEST_P(Core, ADoneThatCameJustBeforeThePortVanishedStillCompletes) {
  if (GetParam() != Serving::Watcher)
    GTEST_SKIP() << "reading directly, the thread held is the one that reads: the DONE stays in the port, whose "
                    "hangup empties it, as an adapter pulled takes back what it had not passed on";
  // Held in the word of the piece served, until the DONE is in and the port is gone.
  class Held : public Recorder {
   public:
    void OnPieceServed(const ServedPiece& p) override {
      Recorder::OnPieceServed(p);
      serving.Set();
      release.Wait(10000);
    }
    platform::Event serving, release;
  } held;
  ASSERT_NO_FATAL_FAILURE(Start(300, held));
  ASSERT_NO_FATAL_FAILURE(Hello());
  box.Send(MakeFrame(0x22, 4, ReadPayload(300, 0)));
  ASSERT_TRUE(box.TakeFrame());
  ASSERT_TRUE(held.serving.Wait(10000));
  const Bytes done = MakeFrame(0x23, 6, {});
  const uint64_t before = comm.BytesReceived();
  box.Send(done);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (comm.BytesReceived() < before + done.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(comm.BytesReceived(), before + done.size()) << "the DONE was never read";
  pty.CloseMaster();
  while (!comm.LineGone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(comm.LineGone());
  held.release.Set();
  ASSERT_TRUE(WaitEnd(held, 10s));
  core.Join();
  EXPECT_EQ(held.Result().end, TransferEnd::Completed) << TransferEndName(held.Result().end);
  EXPECT_EQ(held.Result().bytesServed, 300u);
}

// The end report is built on the core's own events: a reply the stop cut off is no piece served,
// and a request past the end is a request, though never answered.
TEST_P(Core, TheEndReportCountsWhatTheCoreServedAndEveryRequest) {
  class Recording : public Recorder {
   public:
    void OnBoxSpoke(bool hello) override {
      record.OnBoxSpoke(hello);
      Recorder::OnBoxSpoke(hello);
    }
    void OnPieceServed(const ServedPiece& p) override {
      record.OnPieceServed(p);
      Recorder::OnPieceServed(p);
    }
    void OnTransferEnded(const TransferResult& result) override {
      record.OnTransferEnded(result);
      Recorder::OnTransferEnded(result);
    }
    TransferRecord record;
  };
  {
    SCOPED_TRACE("a request past the end");
    Recording observer;
    ASSERT_NO_FATAL_FAILURE(Start(100, observer));
    ASSERT_NO_FATAL_FAILURE(Hello());
    box.Send(MakeFrame(0x22, 4, ReadPayload(60, 0)));
    ASSERT_TRUE(box.TakeFrame());
    box.Send(MakeFrame(0x23, 4, ReadPayload(60, 60)));
    ASSERT_TRUE(WaitEnd(observer));
    core.Join();
    EXPECT_EQ(observer.Result().end, TransferEnd::PastEnd);
    const EndReport report = observer.record.Report(100);
    EXPECT_EQ(report.nRequests, 2u);
    EXPECT_EQ(report.nBytesServed, 60u);
    EXPECT_EQ(report.missing, (std::vector<ByteRange>{{60, 100}}));
    comm.ClosePort();
    comm.m_QueueRead.Clear();
  }
  // Last: what the box never read of the cut reply stays in the line.
  {
    SCOPED_TRACE("a reply cut off by the stop");
    Recording observer;
    ASSERT_NO_FATAL_FAILURE(Start(70000, observer));
    ASSERT_NO_FATAL_FAILURE(Hello());
    box.Send(MakeFrame(0x22, 4, ReadPayload(100, 0)));
    EXPECT_TRUE(box.TakeFrame());
    // The box may have the reply before the core's write has returned: until the core has counted
    // it, its sending flag still stands for this reply and would pass for one stuck on the wire.
    const auto counted = std::chrono::steady_clock::now() + 10s;
    while (core.m_nBytesServed.load() < 100 && std::chrono::steady_clock::now() < counted)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(core.m_nBytesServed.load(), 100u);
    // Long replies the box does not read: one stays stuck in the write once the line's buffer is
    // full (how many fit depends on the kernel); closing the port ends it.
    uint32_t asked = 1;
    while (!core.m_bSending.load() && asked < 4) {
      box.Send(MakeFrame(static_cast<BYTE>(0x30 + asked), 4, ReadPayload(65535, 100)));
      ++asked;
      // Waited for without the box's pump, which would read the replies off the line.
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!core.m_bSending.load() && core.m_nBytesServed.load() <= 100 + (asked - 2) * 65535ull &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(core.m_bSending.load()) << "no reply got stuck";
    core.End(TransferEnd::Stopped);
    comm.ClosePort();
    ASSERT_TRUE(WaitEnd(observer));
    core.Join();
    const EndReport report = observer.record.Report(70000);
    // The record counts whole replies only, as the core does: the cut one is in neither.
    const uint64_t served = observer.Result().bytesServed;
    EXPECT_EQ(report.nBytesServed, served);
    EXPECT_LT(served, 100u + (asked - 1) * 65535ull);
    EXPECT_EQ((served - 100) % 65535, 0u) << served;
    EXPECT_EQ(report.nBytesCovered, served > 100 ? 65635u : 100u);
    EXPECT_EQ(report.nRequests, asked);
    EXPECT_FALSE(report.bCompleted);
  }
}
