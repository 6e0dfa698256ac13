// The loop that serves a line's ports from one thread: a port whose box stops reading, or whose
// line goes away, ends its own transfer and costs the other ports nothing. Real ptys play the
// boxes; the test reads the bytes each box was really sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "download/image_snapshot.h"
#include "download/transfer_core.h"
#include "support/transfer_recorder.h"
#include "support/box_script.h"
#include "support/headless_host.h"
#include "support/pty.h"

using namespace std::chrono_literals;

namespace {

// One port of the line: its pty, its box, its connection and its core on the shared loop.
struct LoopPort {
  explicit LoopPort(HeadlessHost& host) : box(pty, host) {}

  void Start(const std::shared_ptr<const ImageSnapshot>& image) {
    ASSERT_TRUE(pty.Ok());
    comm.SetDirectReading(true);
    core.SetLooped(true);
    SSerInfo port{pty.SlavePath(), "", "Test pty", FALSE, ""};
    ASSERT_TRUE(comm.OpenPort(&port, core.Line().baud));
    core.Reset();
    ASSERT_TRUE(core.Start(image, &watch));
    ASSERT_EQ(box.TakeRaw(10).size(), 10u) << "the wake-up burst";
    box.Send(MakeFrame(0x11, 1, {}));
    const auto reply = box.TakeFrame();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->cmd, 2);
  }
  bool WaitEnd(std::chrono::milliseconds timeout) {
    return box.Pump([&] { return watch.Ended(); }, timeout);
  }

  PtyPair pty;
  BoxScript box;
  CCommThread comm;
  TransferCore core{comm};
  TransferRecorder watch;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(TransferLoop, APortStuckOrGoneCostsTheOtherPortsNothing) {
  const size_t size = 200000;
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 13 + i / 251);
  const std::shared_ptr<const ImageSnapshot> image = ImageSnapshot::FromBytes(bytes);
  HeadlessHost host;
  LoopPort stuck(host), gone(host), plain(host);
  stuck.Start(image);
  gone.Start(image);
  plain.Start(image);

  // The stuck box asks for the longest pieces and reads none of them: once the line's buffer is
  // full, its reply waits for room that never comes.
  unsigned asked = 0;
  while (!stuck.core.m_bSending.load() && asked < 8) {
    stuck.box.Send(MakeFrame(static_cast<BYTE>(0x30 + asked), 4, ReadPayload(65535, 0)));
    ++asked;
    // Waited for without the box's pump, which would read the replies off the line.
    WaitFor([&] { return stuck.core.m_bSending.load() || stuck.watch.Pieces() >= asked; }, 5s);
  }
  ASSERT_TRUE(stuck.core.m_bSending.load()) << "no reply got stuck";

  // The other box's line goes away mid-transfer: its end comes at once, as its own.
  gone.box.Send(MakeFrame(0x22, 4, ReadPayload(2048, 0)));
  ASSERT_TRUE(gone.box.TakeFrame());
  gone.pty.CloseMaster();
  ASSERT_TRUE(WaitFor([&] { return gone.watch.Ended(); }, 3s)) << "long before the watchdog's 4.8 s";
  EXPECT_EQ(gone.watch.Result().end, TransferEnd::PortGone);
  EXPECT_EQ(gone.watch.Result().bytesServed, 2048u);

  // Meanwhile the plain box gets the whole image, every byte as the image has it.
  Bytes got;
  for (size_t offset = 0; offset < size; offset += 2048) {
    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(2048, size - offset));
    plain.box.Send(MakeFrame(static_cast<BYTE>(offset / 2048), 4, ReadPayload(length, static_cast<uint32_t>(offset))));
    const auto reply = plain.box.TakeFrame(2s);
    ASSERT_TRUE(reply) << "no reply at " << offset;
    ASSERT_TRUE(reply->sumOk);
    ASSERT_EQ(reply->cmd, 5);
    got.insert(got.end(), reply->payload.begin(), reply->payload.end());
  }
  plain.box.Send(MakeFrame(0x7F, 6, {}));
  ASSERT_TRUE(plain.WaitEnd(3s));
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(plain.watch.Result().end, TransferEnd::Completed);
  EXPECT_EQ(plain.watch.Result().bytesServed, size);

  // The stuck reply is still waiting, its transfer not ended by the others'; a stop ends it,
  // and the reply it cut off is no piece served.
  EXPECT_TRUE(stuck.core.m_bSending.load());
  EXPECT_FALSE(stuck.watch.Ended());
  stuck.core.End(TransferEnd::Stopped);
  ASSERT_TRUE(WaitFor([&] { return stuck.watch.Ended(); }, 3s));
  EXPECT_EQ(stuck.watch.Result().end, TransferEnd::Stopped);
  EXPECT_EQ(stuck.watch.Result().bytesServed, 65535ull * stuck.watch.Pieces());
  EXPECT_LT(stuck.watch.Pieces(), asked);
  stuck.core.Join();
  gone.core.Join();
  plain.core.Join();
}
