#include "client/tunnel.h"

#include <memory>
#include <new>

#include "client/pipe_transfer.h"
#include "client/wire.h"
#include "os/child_process.h"
#include "os/client_os.h"
#include "os/event.h"
#include "os/object_wait.h"
#include "os/pipe.h"
#include "os/pipe_server.h"

namespace quor::client {

// PrepareTunnelRequest resets `file` after closing it by hand, so that the same handle is not
// closed twice.
GeoSource::~GeoSource() {
  os::CloseHandle(file);
}

namespace {

// A path makes `data` and `length` irrelevant. Without one, null data with length 0 is an empty
// payload. Memory is referred to, not copied, so the caller's bytes must last until the request is
// written. A file's length is taken now, for the header to announce.
QUOR_RESULT OpenGeo(const QUOR_WCHAR* path, const void* data, std::size_t length, GeoSource* source,
                    QUOR_STATUS* status) {
  if (path == nullptr) {
    if (data == nullptr && length > 0) {
      return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_NULL_ARGUMENT);
    }
    if (length > QUOR_MAX_GEO_LENGTH) {
      return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_GEO_LENGTH);
    }
    source->data = static_cast<const uint8_t*>(data);
    source->length = length;
    return QUOR_OK;
  }
  source->file = os::OpenFileForReading(reinterpret_cast<const char16_t*>(path));
  if (!os::IsValid(source->file)) return FinishWithLastError(status, QUOR_FILE_ERROR);
  if (!os::QueryFileSize(source->file, &source->length)) {
    return FinishWithLastError(status, QUOR_FILE_ERROR);
  }
  if (source->length > QUOR_MAX_GEO_LENGTH) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_GEO_LENGTH);
  }
  return QUOR_OK;
}

// Streams a file in pieces through `buffer`, exactly the size it had when it was opened.
QUOR_RESULT StreamFile(os::Handle pipe, const GeoSource& source, uint8_t* buffer, uint64_t deadline,
                       QUOR_STATUS* status) {
  // The header has already announced this length, so neither fewer nor more bytes may follow. A
  // file of 2500000 bytes goes out as 1048576, 1048576 and 402848 when each read is full; a short
  // read adds a round.
  uint64_t left = source.length;
  while (left > 0) {
    uint32_t want = left > kChunkSize ? kChunkSize : static_cast<uint32_t>(left);
    uint32_t got = 0;
    if (!os::ReadFileChunk(source.file, buffer, want, &got)) {
      return FinishWithLastError(status, QUOR_FILE_ERROR);
    }
    if (got == 0) return Finish(status, QUOR_FILE_ERROR, os::kErrorHandleEof);  // it shrank
    QUOR_RESULT result = WriteAll(pipe, buffer, got, status, deadline);
    if (result != QUOR_OK) return result;
    left -= got;
  }
  // Asks for one byte past the announced end to notice growth. It may overwrite the buffer, whose
  // content has been sent by now.
  uint32_t more = 0;
  if (os::ReadFileChunk(source.file, buffer, 1, &more) && more != 0) {
    return Finish(status, QUOR_FILE_ERROR, os::kErrorMoreData);  // it grew while it was sent
  }
  return QUOR_OK;
}

// `buffer` is null when both sources are in memory; the file branch alone uses it.
QUOR_RESULT SendGeo(os::Handle pipe, const GeoSource& source, uint8_t* buffer, uint64_t deadline,
                    QUOR_STATUS* status) {
  if (os::IsValid(source.file)) return StreamFile(pipe, source, buffer, deadline, status);
  return WriteAll(pipe, source.data, static_cast<std::size_t>(source.length), status, deadline);
}

}  // namespace

QUOR_RESULT PrepareTunnelRequest(const QUOR_CLIENT& client, const QUOR_TUNNEL_REQUEST& request,
                                 PreparedRequest* prepared, QUOR_STATUS* status) {
  const RequestShape& shape = client.request_shape;
  if (request.config == nullptr && request.config_length > 0) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_NULL_ARGUMENT);
  }
  // A request sent as given skips the content check, but its length must still fit the header's
  // 32-bit field: 4294967296 would be written as 0.
  if (!shape.as_given) {
    QUOR_FAULT fault = CheckConfiguration(request.config, request.config_length);
    if (fault != QUOR_FAULT_NONE) return Finish(status, QUOR_INVALID_ARGUMENT, 0, fault);
  } else if (request.config_length > UINT32_MAX) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_CONFIG_LENGTH);
  }
  // One source each: a path beside data would leave the caller guessing which was sent.
  if ((request.geoip_path != nullptr && request.geoip_data != nullptr) ||
      (request.geosite_path != nullptr && request.geosite_data != nullptr)) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_GEO_SOURCE);
  }
  QUOR_RESULT result = OpenGeo(request.geoip_path, request.geoip_data, request.geoip_length,
                               &prepared->geoip, status);
  if (result == QUOR_OK) {
    result = OpenGeo(request.geosite_path, request.geosite_data, request.geosite_length,
                     &prepared->geosite, status);
  }
  if (result == QUOR_OK &&
      (os::IsValid(prepared->geoip.file) || os::IsValid(prepared->geosite.file))) {
    // One buffer serves both files, since they are sent one after the other.
    prepared->buffer.reset(new (std::nothrow) uint8_t[kChunkSize]);
    if (!prepared->buffer) result = Finish(status, QUOR_SYSTEM_ERROR, os::kErrorNotEnoughMemory);
  }
  // Covers a failure at any step above: if the geosite file cannot be opened, the geoip file
  // opened before it is closed here too.
  if (result != QUOR_OK) {
    os::CloseHandle(prepared->geoip.file);
    prepared->geoip.file = os::kNoHandle;
    os::CloseHandle(prepared->geosite.file);
    prepared->geosite.file = os::kNoHandle;
    return result;
  }
  // A length set in the shape replaces the real one in the header alone: the payload sent later
  // keeps its own size.
  EncodeTunnelHeader(
      shape.has_config_length ? shape.config_length : static_cast<uint32_t>(request.config_length),
      shape.has_geoip_length ? shape.geoip_length : static_cast<uint32_t>(prepared->geoip.length),
      shape.has_geosite_length ? shape.geosite_length
                               : static_cast<uint32_t>(prepared->geosite.length),
      prepared->header);
  // Kept as a pointer, so the request and the memory it names must outlive the use of `prepared`
  // in WriteTunnelRequest.
  prepared->request = &request;
  return QUOR_OK;
}

QUOR_RESULT WriteTunnelRequest(QUOR_TUNNEL& tunnel, PreparedRequest& prepared, uint64_t deadline,
                               QUOR_STATUS* status) {
  if (tunnel.state != QUOR_TUNNEL::State::Connected ||
      tunnel.request != QUOR_TUNNEL::Request::None) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_WRONG_STATE);
  }
  const QUOR_TUNNEL_REQUEST& request = *prepared.request;
  const RequestShape& shape = tunnel.client->request_shape;
  // Set before the first byte, so that a write failing halfway leaves the connection marked: a
  // second request is refused instead of being read as the rest of the first.
  tunnel.request = QUOR_TUNNEL::Request::Partial;
  QUOR_RESULT result =
      WriteAll(tunnel.pipe, prepared.header, sizeof prepared.header, status, deadline);
  if (result == QUOR_OK)
    result = WriteAll(tunnel.pipe, request.config, request.config_length, status, deadline);
  uint8_t* buffer = prepared.buffer.get();
  if (result == QUOR_OK) result = SendGeo(tunnel.pipe, prepared.geoip, buffer, deadline, status);
  if (result == QUOR_OK) result = SendGeo(tunnel.pipe, prepared.geosite, buffer, deadline, status);
  if (result == QUOR_OK && shape.extra_length > 0) {
    result = WriteAll(tunnel.pipe, shape.extra, shape.extra_length, status, deadline);
  }
  if (result != QUOR_OK) return result;
  // Whole is what lets EndTunnel send its byte while the state is still Connected.
  tunnel.request = QUOR_TUNNEL::Request::Whole;
  return Finish(status, QUOR_OK);
}

namespace {

// The exchange is over: whoever waits on the tunnel's event may go on.
void MarkEnded(QUOR_TUNNEL& tunnel) {
  tunnel.state = QUOR_TUNNEL::State::Ended;
  os::SignalEvent(tunnel.ended);
}

}  // namespace

QUOR_RESULT ReadTunnelStatus(QUOR_TUNNEL& tunnel, uint64_t deadline, QUOR_STATUS* status) {
  if (tunnel.state != QUOR_TUNNEL::State::Connected) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_WRONG_STATE);
  }
  uint8_t byte = 0;
  uint32_t got = 0;
  switch (ReceiveSome(tunnel.pipe, deadline, tunnel.worker, &byte, 1, &got)) {
    case Arrival::Closed: {
      std::lock_guard<std::mutex> hold(tunnel.lock);
      MarkEnded(tunnel);
      return Finish(status, QUOR_CONNECTION_CLOSED);
    }
    case Arrival::Timeout:
      return Finish(status, QUOR_TIMEOUT);
    case Arrival::Failed:
      return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
    case Arrival::Data:
      break;
  }
  status->status_byte = byte;
  QUOR_RESULT result = TunnelStatusResult(byte, tunnel.via_service);
  std::lock_guard<std::mutex> hold(tunnel.lock);
  if (result == QUOR_PROTOCOL_ERROR) {
    MarkEnded(tunnel);
    return Finish(status, result, 0, QUOR_FAULT_UNKNOWN_STATUS);
  }
  if (result == QUOR_TUNNEL_RUNNING) {
    // From now on one read waits on the pipe for its end, and sets the tunnel's event then.
    // A tunnel whose end could not be watched is not reported running: the pipe is closed then
    // (QuorTunnelClose), which ends it at the worker.
    tunnel.watch_state = os::StartPipeWatch(tunnel.pipe, tunnel.ended, &tunnel.watch);
    if (tunnel.watch_state == os::WatchState::Failed) {
      QUOR_RESULT failed = FinishWithLastError(status, QUOR_SYSTEM_ERROR);
      MarkEnded(tunnel);
      return failed;
    }
    tunnel.state = QUOR_TUNNEL::State::Running;
    return Finish(status, result);
  }
  // Any other byte ends the exchange: nothing may follow it (one look at what waits).
  MarkEnded(tunnel);
  uint32_t available = 0;
  if (os::PeekPipe(tunnel.pipe, &available) && available > 0) {
    return Finish(status, QUOR_PROTOCOL_ERROR, 0, QUOR_FAULT_TRAILING_BYTES);
  }
  return Finish(status, result);
}

QUOR_RESULT WaitForTunnelEnd(QUOR_TUNNEL& tunnel, uint64_t deadline, QUOR_STATUS* status) {
  os::Handle waits[2] = {tunnel.ended, tunnel.worker};
  {
    std::lock_guard<std::mutex> hold(tunnel.lock);
    if (tunnel.state == QUOR_TUNNEL::State::Ended) return Finish(status, QUOR_OK);
    if (tunnel.state != QUOR_TUNNEL::State::Running) {
      return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_WRONG_STATE);
    }
  }
  // The event and the worker's handle live until the tunnel is closed: waited for unlocked, so
  // that another thread may end the tunnel meanwhile.
  uint32_t count = os::IsValid(tunnel.worker) ? 2 : 1;
  uint32_t waited = os::WaitForAnyObject(waits, count, Remaining(deadline));
  if (waited == os::kWaitTimeout) return Finish(status, QUOR_TIMEOUT);
  if (waited == os::kWaitFailed) return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  std::lock_guard<std::mutex> hold(tunnel.lock);
  if (tunnel.state == QUOR_TUNNEL::State::Ended) return Finish(status, QUOR_OK);
  if (tunnel.watch_state == os::WatchState::Pending) {
    tunnel.watch_state = os::PollPipeWatch(tunnel.pipe, &tunnel.watch);
  }
  switch (tunnel.watch_state) {
    case os::WatchState::Data:
      return Finish(status, QUOR_PROTOCOL_ERROR, 0, QUOR_FAULT_TRAILING_BYTES);
    case os::WatchState::Failed:
      return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
    case os::WatchState::Pending:  // version 1: the worker has exited
    case os::WatchState::Closed:
      break;
  }
  MarkEnded(tunnel);
  return Finish(status, QUOR_OK);
}

QUOR_RESULT EndTunnel(QUOR_TUNNEL& tunnel, QUOR_TUNNEL_END how, QUOR_STATUS* status) {
  if (how != QUOR_END_BY_CLOSE && how != QUOR_END_BY_BYTE) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_BAD_FLAGS);
  }
  os::Handle pipe = os::kNoHandle;
  {
    std::lock_guard<std::mutex> hold(tunnel.lock);
    if (!os::IsValid(tunnel.pipe)) return Finish(status, QUOR_OK);
    // Before the whole request went out, a byte would be read as (part of) a request.
    if (how == QUOR_END_BY_BYTE && tunnel.state == QUOR_TUNNEL::State::Connected &&
        tunnel.request != QUOR_TUNNEL::Request::Whole) {
      return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_WRONG_STATE);
    }
    if (how == QUOR_END_BY_CLOSE) {
      os::CancelPipeWatch(tunnel.pipe, &tunnel.watch);
      os::CloseHandle(tunnel.pipe);
      tunnel.pipe = os::kNoHandle;
      MarkEnded(tunnel);
      return Finish(status, QUOR_OK);
    }
    if (tunnel.end_byte_sent || tunnel.state == QUOR_TUNNEL::State::Ended) {
      return Finish(status, QUOR_OK);
    }
    tunnel.end_byte_sent = true;
    // A running tunnel stays running until the worker lets go of the pipe, which its watch
    // sees; one whose status was not read yet has no watch, and ends here.
    if (tunnel.state == QUOR_TUNNEL::State::Connected) MarkEnded(tunnel);
    pipe = tunnel.pipe;
  }
  // Written unlocked: only QuorTunnelEnd and QuorTunnelClose close the pipe, and neither runs
  // beside this call.
  const uint8_t byte = 'x';
  QUOR_RESULT result = WriteAll(pipe, &byte, 1, status);
  // A worker that has gone has ended the tunnel already.
  return result == QUOR_CONNECTION_CLOSED || result == QUOR_OK ? Finish(status, QUOR_OK) : result;
}

QUOR_RESULT TunnelWaitHandle(QUOR_TUNNEL& tunnel, void** handle, QUOR_STATUS* status) {
  std::lock_guard<std::mutex> hold(tunnel.lock);
  if (tunnel.state == QUOR_TUNNEL::State::Connected) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_WRONG_STATE);
  }
  *handle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(tunnel.ended));
  return Finish(status, QUOR_OK);
}

// Needs a tunnel with a worker process of its own and is refused without that handle. A timeout
// changes nothing, so the call can be repeated; `exit_code` may be null, as `status` gets the code
// too.
QUOR_RESULT WorkerExitCode(QUOR_TUNNEL& tunnel, uint64_t deadline, uint32_t* exit_code,
                           QUOR_STATUS* status) {
  if (!os::IsValid(tunnel.worker)) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_WRONG_STATE);
  }
  switch (os::WaitForChildExit(tunnel.worker, Remaining(deadline))) {
    case os::ChildWait::TimedOut:
      return Finish(status, QUOR_TIMEOUT);
    case os::ChildWait::Failed:
      return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
    case os::ChildWait::Exited:
      break;
  }
  uint32_t code = 0;
  if (!os::GetChildExitCode(tunnel.worker, &code)) {
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  status->worker_exited = 1;
  status->worker_exit_code = code;
  if (exit_code != nullptr) *exit_code = code;
  return Finish(status, QUOR_OK);
}

void ReleaseTunnel(QUOR_TUNNEL& tunnel) {
  // The pending read's record is the tunnel's: the read must be over before it goes.
  os::CancelPipeWatch(tunnel.pipe, &tunnel.watch);
  os::CloseHandle(tunnel.pipe);
  tunnel.pipe = os::kNoHandle;
  os::CloseHandle(tunnel.worker);
  tunnel.worker = os::kNoHandle;
  os::CloseHandle(tunnel.ended);
  tunnel.ended = os::kNoHandle;
}

}  // namespace quor::client
