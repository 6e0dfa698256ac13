#include "faults.h"

#include <algorithm>
#include <array>

namespace boxsim {
namespace {

size_t CountReads(const std::vector<Step>& steps) {
  return static_cast<size_t>(
      std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.send == Send::Read; }));
}

// The base plan is hello, reads, DONE: index 1 + k is the step after the hello and k reads.
size_t AfterSomeReads(const std::vector<Step>& steps) {
  const size_t reads = CountReads(steps);
  return 1 + (reads >= 2 ? std::max<size_t>(1, reads / 3) : 0);
}
size_t MiddleRead(const std::vector<Step>& steps) { return 1 + CountReads(steps) / 2; }

// The read at `pos`; an empty image has none, so an empty read at offset 0 (which is inside the
// file) is put there for the fault to work on.
Step& ReadAt(std::vector<Step>& steps, size_t pos) {
  if (steps[pos].send != Send::Read) {
    Step zero;
    zero.send = Send::Read;
    zero.expect = Expect::Reply;
    steps.insert(steps.begin() + static_cast<long>(pos), zero);
  }
  return steps[pos];
}

Step Unanswered(Step step) {
  step.expect = Expect::Silence;
  step.wait_ms = kSilenceMs;
  return step;
}

// A damaged copy goes just before the read it spoils; the intact read that follows is its resend.
void SpoilMiddleRead(std::vector<Step>& steps, Mangle how) {
  const size_t pos = MiddleRead(steps);
  Step bad = Unanswered(ReadAt(steps, pos));
  bad.mangle = how;
  steps.insert(steps.begin() + static_cast<long>(pos), bad);
}

void ReadBeforeHello(std::vector<Step>& steps, const PlanShape&) {
  const Step early = Unanswered(ReadAt(steps, 1));
  steps.insert(steps.begin(), early);
}

void UnknownCommand(std::vector<Step>& steps, const PlanShape&) {
  const size_t pos = AfterSomeReads(steps);
  Step unknown;
  unknown.send = Send::Unknown;
  Step hello;
  hello.send = Send::Hello;
  hello.expect = Expect::Reply;
  // The unanswered probe is the read that follows; after the new hello it is asked again.
  const Step probe = Unanswered(ReadAt(steps, pos));
  steps.insert(steps.begin() + static_cast<long>(pos), {unknown, probe, hello});
}

void Noise(std::vector<Step>& steps, const PlanShape&) {
  for (Step& s : steps) s.noise = s.send != Send::Nothing;
}

void BadSum(std::vector<Step>& steps, const PlanShape&) { SpoilMiddleRead(steps, Mangle::BadSum); }
void BrokenSync(std::vector<Step>& steps, const PlanShape&) { SpoilMiddleRead(steps, Mangle::BrokenSync); }
void ShortFrame(std::vector<Step>& steps, const PlanShape&) { SpoilMiddleRead(steps, Mangle::CutShort); }
void ShortPayload(std::vector<Step>& steps, const PlanShape&) {
  SpoilMiddleRead(steps, Mangle::ShortPayload);
}

// Both at once, so that one trace shows skipped garbage beside a refused frame.
void NoiseAndBadSum(std::vector<Step>& steps, const PlanShape& shape) {
  BadSum(steps, shape);
  Noise(steps, shape);
}

// The box says DONE at once, before its hello: a box that took nothing.
void DoneFirst(std::vector<Step>& steps, const PlanShape&) {
  steps.erase(steps.begin(), steps.end() - 1);
}

void ZeroLength(std::vector<Step>& steps, const PlanShape& shape) {
  Step zero;
  zero.send = Send::Read;
  zero.piece = {static_cast<uint32_t>(shape.image_size / 2), 0};
  zero.expect = Expect::Reply;
  steps.insert(steps.begin() + static_cast<long>(MiddleRead(steps)), zero);
}

void PastEnd(std::vector<Step>& steps, const PlanShape& shape) {
  const size_t pos = AfterSomeReads(steps);
  const uint64_t length =
      shape.image_size == 0 ? 1 : std::min<uint64_t>(shape.piece_length, shape.image_size);
  Step over;
  over.send = Send::Read;
  over.piece = {static_cast<uint32_t>(shape.image_size + 1 - length), static_cast<uint32_t>(length)};
  over.expect = Expect::HostEnds;
  over.wait_ms = kSilenceMs;
  steps.erase(steps.begin() + static_cast<long>(pos), steps.end());
  steps.push_back(over);
}

Step Quiet(uint32_t wait_ms) {
  Step quiet;
  quiet.expect = Expect::HostGivesUp;
  quiet.wait_ms = wait_ms;
  return quiet;
}

void Silent(std::vector<Step>& steps, const PlanShape&) {
  steps.erase(steps.begin() + static_cast<long>(AfterSomeReads(steps)), steps.end());
  steps.push_back(Quiet(kGiveUpMs));
}

void NeverSpeak(std::vector<Step>& steps, const PlanShape& shape) {
  steps.assign(1, Quiet(shape.reply_timeout_ms));
}

// One row per fault. `expects` is what a correct host does; the run is ok exactly when it did.
constexpr std::array kFaults = {
    Fault{"none", "a plain run: every read answered, DONE ends it", 0, nullptr},
    Fault{"before-hello", "a read sent before the hello gets no reply; then a plain run", 0,
          ReadBeforeHello},
    Fault{"unknown-cmd", "after a frame with command 3 a read gets no reply until a new hello", 0,
          UnknownCommand},
    Fault{"noise", "garbage (never 0x48) before every frame: everything answered as usual", 0, Noise},
    Fault{"bad-sum", "a read with a wrong sum gets no reply; its correct resend does", 0, BadSum},
    Fault{"broken-sync", "a read sent as 48 72 48 72 56 6C 0D ... is lost; its resend is answered", 0,
          BrokenSync},
    Fault{"short-frame", "a read cut short, then 1.5 s of quiet: no reply; its resend is answered", 0,
          ShortFrame},
    Fault{"short-payload", "a read with a 2-byte payload is ignored (no reply); then a plain run", 0,
          ShortPayload},
    Fault{"noise-bad-sum", "noise before every frame and a read with a wrong sum: as both faults alone", 0,
          NoiseAndBadSum},
    Fault{"done-first", "DONE at once, before any hello: the host ends (its end report should doubt it)", 0,
          DoneFirst},
    Fault{"zero-length", "a read of length 0 inside the file gets an empty reply", 0, ZeroLength},
    Fault{"past-end", "a read ending one byte past the end gets no reply and the host ends", 0, PastEnd},
    Fault{"silent", "the box falls silent mid-transfer: the host sends nothing more (gives up)", 0,
          Silent},
    Fault{"never-speak", "the box never speaks after the burst: the host sends nothing", 0, NeverSpeak},
    Fault{"long-pieces", "pieces of 65535 bytes, all answered however long they take on the line",
          65535, nullptr},
};

}  // namespace

std::span<const Fault> AllFaults() { return kFaults; }

const Fault* FindFault(std::string_view name) {
  for (const Fault& f : kFaults)
    if (name == f.name) return &f;
  return nullptr;
}

}  // namespace boxsim
