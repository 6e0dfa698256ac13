// Fuzz target: arbitrary bytes from the box, fed to the real download worker through the real
// watcher and frame receiver, over a port of our own whose line goes away when the bytes run
// out. Time stands still (deadlines cannot pass while bytes are fed), so a run costs only its
// bytes. Every byte the worker writes is compared with an independent model of which replies
// must go out; any difference, or a worker that does not end, aborts.
//
// The first input byte picks the image size (0 bytes included); the rest is the box's side.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial.h"
#include "support/headless_host.h"
#include "ui/norq_dlg.h"

namespace {

using Bytes = std::vector<uint8_t>;

const size_t kImageSizes[] = {0, 1, 2, 7, 100, 1000, 4096, 65535, 70000};
constexpr size_t kSizeCount = sizeof kImageSizes / sizeof kImageSizes[0];

uint8_t ImageByte(size_t i) { return static_cast<uint8_t>((i * 131u + (i >> 8) * 7u + 17u) & 0xFF); }

// The images, written once into a folder of the process's own.
struct Images {
  std::string dir;
  std::string path[kSizeCount];
  Images() {
    char tmpl[] = "/tmp/norq-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    for (size_t k = 0; k < kSizeCount; ++k) {
      path[k] = dir + "/image" + std::to_string(kImageSizes[k]) + ".ird";
      FILE* f = fopen(path[k].c_str(), "wb");
      if (!f) abort();
      for (size_t i = 0; i < kImageSizes[k]; ++i) fputc(ImageByte(i), f);
      fclose(f);
    }
  }
  ~Images() {
    for (const std::string& p : path) unlink(p.c_str());
    rmdir(dir.c_str());
  }
};

DWORD StoppedClock() { return 1000; }

// --- The model: what the worker must write for a given stream from the box. -----------------

void PutFrame(Bytes& out, uint8_t tag, uint8_t cmd, const uint8_t* payload, size_t len) {
  const uint8_t head[] = {0x48, 0x72, 0x56, 0x6C, 0x0D, tag, cmd, static_cast<uint8_t>(len >> 8),
                          static_cast<uint8_t>(len)};
  out.insert(out.end(), head, head + sizeof head);
  unsigned sum = tag + cmd + (len >> 8) + (len & 0xFF);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(payload[i]);
    sum += payload[i];
  }
  out.push_back(static_cast<uint8_t>(sum));
}

Bytes Expected(const uint8_t* in, size_t n, size_t imageSize) {
  Bytes out = {0x0D, 0x01, 0x0D, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00};
  static const uint8_t kSync[5] = {0x48, 0x72, 0x56, 0x6C, 0x0D};
  Bytes image(imageSize);
  for (size_t i = 0; i < imageSize; ++i) image[i] = ImageByte(i);
  size_t pos = 0;
  bool hello = false;
  for (;;) {
    // Sync: a byte that breaks a partial match is used up, and the search begins afresh with
    // the next frame receive.
    int matched = 0;
    bool lost = false;
    while (matched < 5) {
      if (pos >= n) return out;  // the line is gone: the transfer ends
      const uint8_t b = in[pos++];
      if (b == kSync[matched]) {
        ++matched;
      } else if (matched > 0) {
        lost = true;
        break;
      }
    }
    if (lost) continue;
    // Header and body: tag, cmd, len (2), payload, sum.
    if (n - pos < 4) return out;
    const uint8_t tag = in[pos], cmd = in[pos + 1];
    const size_t len = static_cast<size_t>(in[pos + 2]) << 8 | in[pos + 3];
    // The receiver counts in 16 bits: a frame of 65531 payload bytes or more can never end.
    if (len + 5 > 65535) return out;
    if (n - pos < len + 5) return out;
    const uint8_t* body = in + pos;
    pos += len + 5;
    unsigned sum = 0;
    for (size_t i = 0; i < len + 4; ++i) sum += body[i];
    if (static_cast<uint8_t>(sum) != body[len + 4]) continue;  // bad sum: nothing happens
    switch (cmd) {
      case 1:
        hello = true;
        PutFrame(out, tag, 2, nullptr, 0);
        break;
      case 4: {
        if (len < 6 || !hello) break;
        const uint64_t length = static_cast<uint64_t>(body[4]) << 8 | body[5];
        const uint64_t offset = static_cast<uint64_t>(body[6]) << 24 | static_cast<uint64_t>(body[7]) << 16 |
                                static_cast<uint64_t>(body[8]) << 8 | body[9];
        if (offset + length > imageSize) return out;  // past the end: the transfer ends
        PutFrame(out, tag, 5, image.data() + offset, static_cast<size_t>(length));
        break;
      }
      case 6:
        return out;  // done
      default:
        hello = false;
        break;
    }
  }
}

// --- The port: the input as the box's bytes, then a line that has gone. ----------------------

class FuzzPort final : public platform::SerialPort {
 public:
  FuzzPort(const uint8_t* data, size_t size, Bytes& written, std::mutex& lock)
      : m_data(data), m_size(size), m_written(written), m_lock(lock) {}
  void Prepare() override {}
  void SetTimeouts(DWORD) override {}
  bool SetLine(DWORD) override { return true; }
  bool ArmWatch() override { return true; }
  bool WaitInput() override {
    // Bytes are always there until they run out, and then the line is gone: the watcher stops.
    return !m_interrupted.load();
  }
  void Interrupt() override { m_interrupted = true; }
  void Purge() override {}
  DWORD Read(BYTE* buffer, DWORD max) override {
    // Pieces of up to 700 bytes: frames arrive split across reads, as on a line.
    const size_t n = std::min<size_t>({max, m_size - m_pos, 700});
    std::memcpy(buffer, m_data + m_pos, n);
    m_pos += n;
    return static_cast<DWORD>(n);
  }
  int Write(const BYTE* data, DWORD count) override {
    if (m_interrupted.load()) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    m_written.insert(m_written.end(), data, data + count);
    return static_cast<int>(count);
  }
  bool Gone() const override { return m_pos >= m_size; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;  // the watcher's alone
  std::atomic<bool> m_interrupted{false};
  Bytes& m_written;
  std::mutex& m_lock;
};

class FuzzSystem final : public platform::SerialSystem {
 public:
  FuzzSystem(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  std::unique_ptr<platform::SerialPort> Open(const std::string&, platform::OpenError* error) override {
    if (error) *error = platform::OpenError::None;
    return std::make_unique<FuzzPort>(m_data, m_size, m_written, m_lock);
  }
  Bytes Written() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_written;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  Bytes m_written;
  std::mutex m_lock;
};

void Report(const char* what, const Bytes& expected, const Bytes& written) {
  size_t at = 0;
  while (at < expected.size() && at < written.size() && expected[at] == written[at]) ++at;
  fprintf(stderr, "worker_fuzz: %s: expected %zu bytes, written %zu, first difference at %zu\n", what,
          expected.size(), written.size(), at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Images images;
  platform::SetTickSource(&StoppedClock);
  if (size == 0) return 0;
  const size_t k = data[0] % kSizeCount;
  const uint8_t* box = data + 1;
  const size_t boxSize = size - 1;

  FuzzSystem system(box, boxSize);
  HeadlessHost host;
  DialogServices services;
  services.serial = &system;
  services.discoverPorts = [](PortList& list) { list.push_back(SSerInfo{"fuzz", "", "Fuzz port", FALSE, ""}); };
  {
    CNorqDlg dlg(std::string(), host, services);
    host.Attach(dlg);
    dlg.OnInitDialog();
    dlg.m_strFileEdit = images.path[k];
    dlg.OnLoad();
    if (!dlg.IsWorkerAlive()) {
      fprintf(stderr, "worker_fuzz: the transfer did not start: %s\n", host.Text(IDC_STATUS_TEXT).c_str());
      abort();
    }
    // The worker ends by itself: completion, a request past the end, or the line gone.
    if (!host.Serve([&] { return !dlg.IsWorkerAlive(); }, std::chrono::seconds(30))) {
      fprintf(stderr, "worker_fuzz: the worker did not end\n");
      abort();
    }
  }
  const Bytes expected = Expected(box, boxSize, kImageSizes[k]);
  const Bytes written = system.Written();
  if (written != expected) {
    Report("the bytes written differ from the model's", expected, written);
    abort();
  }
  return 0;
}
