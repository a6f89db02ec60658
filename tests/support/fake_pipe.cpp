// In-memory connected pipes for the fake.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "os/client_os.h"
#include "os/pipe.h"
#include "os/pipe_server.h"
#include "support/fake_event.h"
#include "support/fake_world.h"

namespace quor::fake {

// Simulates connected pipes in memory: a shared channel holds the bytes in both directions and the
// closed flags, the logic reaches it through a handle, and the test through a peer object. Peer
// calls change the channel at once or by scheduling an event. Blocking reads and writes run those
// events in virtual time until their condition holds, then look at the channel again to tell data,
// closure and timeout apart. A pipe watch is instead a pending one-byte read, kept in a map by the
// address of its record, so the record must stay in place until the watch completes or is
// cancelled.
struct PipePeer::Channel {
  std::string to_logic;
  std::size_t read_pos = 0;
  std::string from_logic;
  bool peer_closed = false;
  bool logic_closed = false;
  int reads = 0;
  std::vector<int> zero_reads;  // by read number
  uint32_t write_limit = 0;
  std::vector<uint32_t> write_sizes;
  std::size_t read_limit = SIZE_MAX;  // what the peer takes while it does not read
  bool stalled = false;
  std::size_t Waiting() const { return to_logic.size() - read_pos; }
  // Judges the whole request, before any write limit shortens it. With read_limit 10 and 6 bytes
  // written, a count of 4 fits and 5 waits. The size test comes first because the unsigned
  // subtraction would wrap once more than read_limit has been written.
  bool Fits(uint32_t count) const {
    return !stalled || (from_logic.size() <= read_limit && count <= read_limit - from_logic.size());
  }
  // One completed read of the logic's: what waits, up to `count`, or a zero-byte read where the
  // test asked for one; with nothing waiting the peer has closed (ERROR_BROKEN_PIPE).
  bool Take(void* buffer, uint32_t count, uint32_t* transferred) {
    if (Waiting() == 0) {
      os::SetLastError(os::kErrorBrokenPipe);
      return false;
    }
    // Counted after the empty check, so a read that ends in a broken pipe uses up no number. A
    // zero-byte read leaves `*transferred` as it is, which is why callers set it to 0 beforehand.
    ++reads;
    if (std::find(zero_reads.begin(), zero_reads.end(), reads) != zero_reads.end()) return true;
    uint32_t take = Waiting() < count ? static_cast<uint32_t>(Waiting()) : count;
    std::memcpy(buffer, to_logic.data() + read_pos, take);
    read_pos += take;
    *transferred = take;
    return true;
  }
};

namespace {

struct PipeEnd : Object {
  explicit PipeEnd(std::shared_ptr<PipePeer::Channel> c) : channel(std::move(c)) {}
  const char* Kind() const override { return "pipe"; }
  // The peer shares ownership of the channel, so the test can still read what was written after
  // the logic closes its handle.
  void OnClose() override { channel->logic_closed = true; }
  std::shared_ptr<PipePeer::Channel> channel;
};

// The pending reads of pipe watches, by record.
struct Watch {
  std::shared_ptr<PipePeer::Channel> channel;
  std::shared_ptr<Event> event;
};
// The map is built on first use, so it is ready whatever the order in which statics are
// initialized.
std::map<const os::PipeWatch*, Watch>& Watches() {
  static std::map<const os::PipeWatch*, Watch> watches;
  return watches;
}
void ResetWatches() {
  Watches().clear();
}
// The comma expression makes the registration run as part of initializing this constant; its value
// carries no information.
const bool registered = (RegisterReset(ResetWatches), true);

// Returns null with the last error set to the invalid-handle code, so callers can simply return
// their own failure.
std::shared_ptr<PipePeer::Channel> ChannelOf(os::Handle pipe) {
  auto end = LookupAs<PipeEnd>(pipe);
  if (!end) {
    os::SetLastError(os::kErrorInvalidHandle);
    return nullptr;
  }
  return end->channel;
}

}  // namespace

void PipePeer::Send(const std::string& bytes) {
  channel->to_logic += bytes;
}

void PipePeer::SendAt(uint64_t at_ms, const std::string& bytes) {
  // The event captures the channel and not `this`, because the peer object may be gone when the
  // event runs.
  auto c = channel;
  At(at_ms, [c, bytes] { c->to_logic += bytes; });
}

void PipePeer::Close() {
  channel->peer_closed = true;
}

void PipePeer::CloseAt(uint64_t at_ms) {
  auto c = channel;
  At(at_ms, [c] { c->peer_closed = true; });
}

void PipePeer::ReadsZeroBytes(int nth) {
  // Turns a count from now into an absolute read number: after 2 completed reads, `nth` 1 marks
  // read 3. Several numbers can be marked at the same time.
  channel->zero_reads.push_back(channel->reads + nth);
}

void PipePeer::LimitWritesTo(uint32_t max_bytes) {
  channel->write_limit = max_bytes;
}

void PipePeer::StopsReadingAfter(std::size_t after_bytes, uint64_t until_ms) {
  // The limit is compared with everything written since the pipe was made, not with what is
  // written from this call on.
  channel->read_limit = after_bytes;
  channel->stalled = true;
  if (until_ms == kForever) return;
  auto c = channel;
  At(until_ms, [c] { c->stalled = false; });
}

std::vector<uint32_t> PipePeer::WriteSizes() const {
  return channel->write_sizes;
}

std::string PipePeer::Received() const {
  return channel->from_logic;
}
bool PipePeer::LogicEndClosed() const {
  return channel->logic_closed;
}

FakePipe MakePipe() {
  auto channel = std::make_shared<PipePeer::Channel>();
  FakePipe pipe;
  pipe.handle = AddHandle(std::make_shared<PipeEnd>(channel));
  pipe.peer.channel = channel;
  return pipe;
}

}  // namespace quor::fake

namespace quor::os {

bool PeekPipe(Handle pipe, uint32_t* available) {
  *available = 0;
  if (fake::ShouldFail("PeekNamedPipe")) return false;
  auto c = fake::ChannelOf(pipe);
  if (!c) return false;
  // Closure shows once the waiting bytes are drained; an empty pipe whose peer is still open
  // succeeds with 0 available.
  if (c->Waiting() == 0 && c->peer_closed) {
    SetLastError(kErrorBrokenPipe);
    return false;
  }
  *available = static_cast<uint32_t>(c->Waiting());
  return true;
}

bool PeekPipeBytes(Handle pipe, void* buffer, uint32_t size, uint32_t* copied) {
  *copied = 0;
  if (fake::ShouldFail("PeekNamedPipe")) return false;
  auto c = fake::ChannelOf(pipe);
  if (!c) return false;
  if (c->Waiting() == 0 && c->peer_closed) {
    SetLastError(kErrorBrokenPipe);
    return false;
  }
  // Copies without moving read_pos, so the same bytes are returned again by the next peek or read.
  uint32_t take = c->Waiting() < size ? static_cast<uint32_t>(c->Waiting()) : size;
  std::memcpy(buffer, c->to_logic.data() + c->read_pos, take);
  *copied = take;
  return true;
}

bool ReadPipe(Handle pipe, void* buffer, uint32_t count, uint32_t* transferred) {
  *transferred = 0;
  // The short circuit matters to call counts: when CreateEventW is made to fail, no ReadFile is
  // counted.
  if (fake::ShouldFail("CreateEventW") || fake::ShouldFail("ReadFile")) return false;
  auto c = fake::ChannelOf(pipe);
  if (!c) return false;
  fake::WaitUntil([&] { return c->Waiting() > 0 || c->peer_closed; }, fake::kForever);
  return c->Take(buffer, count, transferred);
}

bool WritePipeWithin(Handle pipe, const void* buffer, uint32_t count, uint32_t timeout_ms,
                     uint32_t* transferred) {
  *transferred = 0;
  if (fake::ShouldFail("CreateEventW") || fake::ShouldFail("WriteFile")) return false;
  auto c = fake::ChannelOf(pipe);
  if (!c) return false;
  if (c->peer_closed) {
    SetLastError(232);  // ERROR_NO_DATA: the other end is closing
    return false;
  }
  // The all-ones timeout means no deadline; other values are added to the current virtual time as
  // 64-bit numbers.
  uint64_t until = timeout_ms == 0xFFFFFFFFu ? fake::kForever : fake::Now() + timeout_ms;
  if (!fake::WaitUntil([&] { return c->Fits(count) || c->peer_closed; }, until)) {
    SetLastError(kErrorTimeout);  // cancelled before a byte went out
    return false;
  }
  // The wait also ends when the peer closes, so closure is checked again before any byte is
  // stored.
  if (c->peer_closed) {
    SetLastError(232);
    return false;
  }
  // Records the size asked for before the limit cuts it: with a limit of 4, a write of 10 is
  // logged as 10, stores 4 bytes and reports 4 transferred.
  c->write_sizes.push_back(count);
  if (c->write_limit != 0 && count > c->write_limit) count = c->write_limit;
  c->from_logic.append(static_cast<const char*>(buffer), count);
  *transferred = count;
  return true;
}

bool ReadPipeWithin(Handle pipe, void* buffer, uint32_t count, Handle also, uint32_t timeout_ms,
                    uint32_t* transferred) {
  *transferred = 0;
  if (fake::ShouldFail("CreateEventW") || fake::ShouldFail("ReadFile")) return false;
  auto c = fake::ChannelOf(pipe);
  if (!c) return false;
  std::shared_ptr<fake::Object> other;
  if (IsValid(also)) other = fake::Lookup(also);
  if (fake::ShouldFail("WaitForMultipleObjects")) return false;  // cancelled, nothing read
  if (IsValid(also) && !other) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  uint64_t until = timeout_ms == 0xFFFFFFFFu ? fake::kForever : fake::Now() + timeout_ms;
  auto completes = [&] { return c->Waiting() > 0 || c->peer_closed; };
  // The wait takes the read's event first when both are signalled, as WaitForMultipleObjects
  // reports the lowest index.
  fake::WaitUntil([&] { return completes() || (other && other->Signalled()); }, until);
  // Tested again after the wait, so data or closure wins even if the other object is signalled
  // too. Otherwise a signalled object gives the aborted error, and anything else is a timeout.
  if (!completes()) {
    SetLastError(other && other->Signalled() ? kErrorOperationAborted : kErrorTimeout);
    return false;
  }
  // Checked before Take, so an injected failure here leaves the waiting bytes unread.
  if (fake::ShouldFail("GetOverlappedResult")) return false;
  return c->Take(buffer, count, transferred);
}

WatchState StartPipeWatch(Handle pipe, Handle event, PipeWatch* watch) {
  *watch = PipeWatch{};
  auto e = fake::LookupAs<fake::Event>(event);
  auto c = fake::ChannelOf(pipe);
  if (!e || !c) return WatchState::Failed;
  if (fake::ShouldFail("ReadFile")) {
    e->signalled = true;
    return WatchState::Failed;
  }
  if (c->Waiting() == 0 && c->peer_closed) {
    e->signalled = true;
    SetLastError(kErrorBrokenPipe);
    return WatchState::Closed;
  }
  // Closing the logic's own end cancels the read, which completes it too.
  e->completes = [c] { return c->Waiting() > 0 || c->peer_closed || c->logic_closed; };
  // The entry shares ownership of the channel and the event, so both outlive their handles while
  // the read is pending.
  fake::Watches()[watch] = fake::Watch{c, e};
  watch->pending = true;
  // Polling at once lets a pipe that already holds bytes report Data from the start call itself.
  return PollPipeWatch(pipe, watch);
}

WatchState PollPipeWatch(Handle /*pipe*/, PipeWatch* watch) {
  if (!watch->pending) return WatchState::Closed;
  auto found = fake::Watches().find(watch);
  if (found == fake::Watches().end()) {
    fake::ReportProblem("PollPipeWatch on a record that has no pending read");
    return WatchState::Failed;
  }
  auto& [c, e] = found->second;
  if (!e->completes()) return WatchState::Pending;
  if (fake::ShouldFail("GetOverlappedResult")) return WatchState::Failed;
  WatchState state = WatchState::Closed;
  uint32_t got = 0;
  // If the logic's end is closed, the read counts as cancelled and the watch ends as Closed even
  // with bytes waiting. Otherwise the byte is consumed into the record, and later reads begin
  // after it.
  if (!c->logic_closed && c->Waiting() > 0 && c->Take(&watch->byte, 1, &got)) {
    state = WatchState::Data;
  }
  // Taking the byte may have emptied the pipe, so the predicate could turn false again; the flag
  // keeps the completion visible.
  e->signalled = true;
  e->completes = nullptr;
  watch->pending = false;
  // Erased last because `c` and `e` are references into this map entry.
  fake::Watches().erase(found);
  return state;
}

// Takes nothing from the pipe, and does nothing for a watch that has completed or was cancelled
// before. The event is left signalled, as after a completed read.
void CancelPipeWatch(Handle /*pipe*/, PipeWatch* watch) {
  if (!watch->pending) return;
  auto found = fake::Watches().find(watch);
  if (found != fake::Watches().end()) {
    found->second.event->signalled = true;
    found->second.event->completes = nullptr;
    fake::Watches().erase(found);
  }
  watch->pending = false;
}

// The worker's write waits for room as long as it takes.
bool WritePipe(Handle pipe, const void* buffer, uint32_t count, uint32_t* transferred) {
  // Success can still mean fewer than `count` bytes when the peer limits writes, so `*transferred`
  // has to be checked.
  return WritePipeWithin(pipe, buffer, count, 0xFFFFFFFFu, transferred);
}

}  // namespace quor::os
