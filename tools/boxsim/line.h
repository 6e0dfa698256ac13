// The box's end of the serial line: a pseudo-terminal of its own or a device, with optional pacing
// of both directions at a baud rate, and deadlines on every wait.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "monotonic.h"

namespace boxsim {

class Line {
 public:
  enum class Got { Data, Timeout, Closed };

  Line();
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Opens a new pseudo-terminal, raw on both sides. Returns an empty string or what failed.
  std::string OpenPty();
  // Opens a serial device raw 8N1 (at `baud` unless 0). Returns an empty string or what failed.
  std::string OpenDevice(const std::string& path, uint32_t baud);
  // The path the host opens.
  const std::string& Path() const { return path_; }
  // 0: as fast as the line goes. Otherwise both directions move baud/10 bytes a second.
  void SetPace(uint32_t baud) { baud_ = baud; }
  // 0: our bytes reach the host as they leave. Otherwise they pass a USB adapter's latency
  // timer: full packets go at once, a partial packet waits for the timer's next expiry.
  void SetAdapterLatency(Nanos latency);
  // Stops holding our own slave end, so that the host closing its end shows as the line closing.
  // Until then the master never reports a hang-up, also while no host has opened the slave yet.
  void ReleaseSlave();
  // A box reset for its next run: the line is held again as at the start (our own slave end
  // open), and a hang-up of the host's last run is forgotten. Bytes the host has already written
  // for the next run stay. Returns an empty string or what failed.
  std::string Rearm();

  // Waits until a received byte is ready, the deadline passes (kForever: never) or the line closes.
  // `want`: how many bytes the caller still needs (the rest of a frame's header, say). A paced
  // line then waits once for as many of them as the host has written, instead of once per run.
  Got Fill(Nanos deadline, size_t want = 1);
  const uint8_t* Data() const { return stage_.get() + head_; }
  size_t Ready() const { return size_ - head_; }
  void Consume(size_t n);

  // Writes all bytes; when paced, returns once the last one has left the line.
  Got Write(const uint8_t* bytes, size_t count, Nanos deadline);
  // Time `count` bytes take on the line at the pace; 0 when unpaced.
  Nanos WireTime(uint64_t count) const;

  uint64_t BytesIn() const { return bytes_in_; }
  // How long the adapter's latency timer held our frames in all: from a packet's last byte
  // reaching the adapter to the packet leaving for the host.
  Nanos AdapterHeld() const { return adapter_held_; }
  uint64_t BytesOut() const { return bytes_out_; }
  // Why the line counts as closed: the host hung up, or an error text.
  const std::string& CloseReason() const { return close_reason_; }

 private:
  Got WriteNow(const uint8_t* bytes, size_t count, Nanos deadline);
  Got WriteThroughAdapter(const uint8_t* bytes, size_t count, Nanos deadline);
  Got FillUnpaced(Nanos deadline);
  Got FillPaced(Nanos deadline, size_t want);
  // Reads up to `most` bytes into the empty stage. Returns the count; 0 when none were there.
  size_t ReadSome(size_t most);
  bool WaitReadable(Nanos deadline);  // false: the deadline passed
  void EndBurst();
  uint64_t BytesWithin(Nanos span) const;
  void MarkClosed(const std::string& reason);

  int fd_ = -1;
  int slave_fd_ = -1;
  std::string path_;
  uint32_t baud_ = 0;

  // Received bytes not yet handed out: [head_, size_).
  std::unique_ptr<uint8_t[]> stage_;
  size_t head_ = 0, size_ = 0;
  // Paced receiving takes bytes from the host no faster than the line would carry them, so the
  // host feels the line's pace as a real one would make it. A burst is a run of bytes that
  // follow each other on the line without a gap: its byte k has arrived at
  // burst_start_ + WireTime(k + 1).
  bool in_burst_ = false;
  Nanos burst_start_ = 0;
  uint64_t burst_count_ = 0;  // bytes of the burst taken so far
  uint64_t burst_known_ = 0;  // bytes of the burst the host had written when the reader last slept
  Nanos rx_free_ = 0;         // when the last burst ended
  Nanos tx_free_ = 0;         // when the outgoing line is next idle
  Nanos adapter_latency_ = 0;
  Nanos adapter_last_packet_ = 0;  // the adapter's timer runs from the last packet it sent
  Nanos adapter_held_ = 0;

  bool hung_up_ = false;  // the last poll reported a hang-up
  bool closed_ = false;
  std::string close_reason_;
  uint64_t bytes_in_ = 0, bytes_out_ = 0;
};

}  // namespace boxsim
