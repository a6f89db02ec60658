// Tokens, process ids and sessions, pipe ends and handle queries of the fake.
#include "support/fake_identity.h"

#include <cstring>
#include <map>

#include "os/handle_info.h"
#include "os/pipe_peer.h"
#include "os/process_ids.h"
#include "os/token.h"
#include "support/fake_child_process.h"
#include "support/fake_security.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

// Everything the test's setters write and the os queries below read, so a setter called after a
// handle was opened still changes what later queries on that handle report.
struct IdentityState {
  OwnToken token;
  uint32_t process_id = 1000;
  uint32_t session_id = 1;
  std::map<uint32_t, std::shared_ptr<Process>> processes;
  // Keyed by the object's address, so an identity belongs to the pipe object and not to a handle
  // value. The raw pointer does not keep the object alive.
  std::map<const Object*, PipeIdentity> pipes;
  std::multimap<std::u16string, os::Handle> offered;  // in the order offered, per name
};

// The local static is built on first use, so it is ready whenever another static initialiser or a
// reset reaches it, whatever order the files are initialised in.
IdentityState& I() {
  static IdentityState state;
  return state;
}

// Assigning a fresh value restores the defaults of each field at once, so a field added to the
// struct is reset without a change here. Handles still on offer are forgotten, not closed.
void ResetIdentity() {
  I() = IdentityState{};
}
// The comma expression registers the reset during static initialisation and yields true; the
// variable exists for that side effect.
const bool registered = (RegisterReset(ResetIdentity), true);

struct TokenObject : Object {
  const char* Kind() const override { return "token"; }
};

// Builds the binary SID layout: revision 1, the count of sub-authorities, a six-byte big-endian
// authority (five zeros, then `authority`), and each sub-authority as four little-endian bytes.
// SidBytes(5, {18}) gives 01 01 00 00 00 00 00 05 12 00 00 00, which is 12 bytes.
std::string SidBytes(uint8_t authority, std::initializer_list<uint32_t> subs) {
  std::string sid;
  sid.push_back(1);
  sid.push_back(static_cast<char>(subs.size()));
  for (int i = 0; i < 5; ++i) sid.push_back(0);
  sid.push_back(static_cast<char>(authority));
  for (uint32_t sub : subs) {
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<char>((sub >> (8 * i)) & 0xFF));
  }
  return sid;
}

bool IsPipe(os::Handle handle) {
  auto object = Lookup(handle);
  return object && std::strcmp(object->Kind(), "pipe") == 0;
}

// Null means the handle is not an open pipe, and the last error is then already set, so callers
// just return false. A pipe that was never given an identity is no failure: it gets the shared
// defaults.
const PipeIdentity* IdentityOf(os::Handle pipe) {
  auto object = Lookup(pipe);
  if (!object || std::strcmp(object->Kind(), "pipe") != 0) {
    os::SetLastError(os::kErrorInvalidHandle);
    return nullptr;
  }
  // Static because its address is returned and must outlive the call.
  static const PipeIdentity kDefault;
  auto found = I().pipes.find(object.get());
  return found == I().pipes.end() ? &kDefault : &found->second;
}

}  // namespace

std::string LocalSystemSid() {
  return SidBytes(5, {18});
}
std::string WineUserSid() {
  return SidBytes(5, {21, 0, 0, 0, 1000});
}

void SetOwnToken(const OwnToken& token) {
  I().token = token;
}

// Compares raw SID bytes. Elevation is read from the token state directly, so `elevation_readable`
// has no influence here.
bool TokenMayOwn(const std::string& owner_sid) {
  if (owner_sid.empty() || owner_sid == I().token.user_sid) return true;
  return owner_sid == Sid(kAdministrators) && I().token.elevated != 0;
}

void SetCurrentProcess(uint32_t process_id, uint32_t session_id) {
  I().process_id = process_id;
  I().session_id = session_id;
}

// The map and the caller share one Process, so a change the test makes through the returned
// pointer shows in later queries. Adding an id again replaces the earlier entry.
std::shared_ptr<Process> AddProcessById(const std::u16string& image_path, uint32_t process_id,
                                        uint32_t session_id) {
  auto process = std::make_shared<Process>();
  process->image_path = image_path;
  process->pid = process_id;
  process->session = session_id;
  I().processes[process_id] = process;
  return process;
}

// The pipe must still be open, since its object is found through the handle. A second call for the
// same pipe overwrites the first.
void SetPipeIdentity(os::Handle pipe, const PipeIdentity& identity) {
  I().pipes[Lookup(pipe).get()] = identity;
}

void OfferPipe(const std::u16string& name, os::Handle pipe) {
  I().offered.emplace(name, pipe);
}

// Hands the handle back without closing it, so the test owns it again.
os::Handle TakeBackOfferedPipe(const std::u16string& name) {
  // lower_bound finds the oldest offer of the name, because a multimap keeps equal keys in
  // insertion order. With no such name it lands on the next greater one or the end, hence both
  // checks.
  auto found = I().offered.lower_bound(name);
  if (found == I().offered.end() || found->first != name) return os::kNoHandle;
  os::Handle pipe = found->second;
  I().offered.erase(found);
  return pipe;
}

}  // namespace quor::fake

namespace quor::os {

Handle OpenOwnToken() {
  // ShouldFail comes first throughout these functions: it counts the call and sets the injected
  // error before any argument is looked at.
  if (fake::ShouldFail("OpenProcessToken")) return kNoHandle;
  // The object carries no data. Queries use it to check the handle's kind and take the values from
  // the shared state.
  return fake::AddHandle(std::make_shared<fake::TokenObject>());
}

// `sid` must have room for kMaxSidSize bytes, as the buffer's size is not passed in. On failure
// the size stays 0 and the buffer is untouched.
bool QueryTokenUserSid(Handle token, uint8_t* sid, uint32_t* sid_size) {
  *sid_size = 0;
  if (fake::ShouldFail("GetTokenInformation")) return false;
  auto object = fake::Lookup(token);
  if (!object || std::strcmp(object->Kind(), "token") != 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  const std::string& user = fake::I().token.user_sid;
  // An empty SID is the test's way to make this query fail; the upper bound keeps the copy below
  // within the caller's buffer.
  if (user.empty() || user.size() > kMaxSidSize) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(sid, user.data(), user.size());
  *sid_size = static_cast<uint32_t>(user.size());
  return true;
}

bool QueryTokenElevation(Handle token, uint32_t* elevated) {
  *elevated = 0;
  if (fake::ShouldFail("GetTokenInformation")) return false;
  auto object = fake::Lookup(token);
  // An unreadable elevation fails with the same error as a bad handle, and `elevated` stays 0.
  if (!object || std::strcmp(object->Kind(), "token") != 0 || !fake::I().token.elevation_readable) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  *elevated = fake::I().token.elevated;
  return true;
}

// Reads 12 bytes, so `sid` must have at least that many. A longer SID that also starts with
// sub-authority 18 does not match, because the count in its second byte differs from 1.
bool IsSystemAccountSid(const uint8_t* sid) {
  std::string system = fake::LocalSystemSid();
  return std::memcmp(sid, system.data(), system.size()) == 0;
}

// Anything that is not an open pipe yields 0, and no last error is set for it.
uint32_t QueryFileType(Handle handle) {
  if (fake::ShouldFail("GetFileType")) return 0;
  return fake::IsPipe(handle) ? kFileTypePipe : 0;
}

bool QueryHandleFlags(Handle handle, uint32_t* flags) {
  *flags = 0;
  if (fake::ShouldFail("GetHandleInformation")) return false;
  // Any open handle will do here, whatever its kind, unlike in the pipe and token queries.
  if (!fake::Lookup(handle)) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  *flags = fake::HandleInheritable(handle) ? kHandleFlagInherit : 0;
  return true;
}

bool QueryPipeFlags(Handle pipe, uint32_t* flags) {
  *flags = 0;
  if (fake::ShouldFail("GetNamedPipeInfo")) return false;
  const fake::PipeIdentity* identity = fake::IdentityOf(pipe);
  // IdentityOf has already set the last error; `flags` keeps the 0 written at the start.
  if (identity == nullptr) return false;
  *flags = identity->server_end ? kPipeServerEnd : 0;
  return true;
}

bool QueryPipeClientProcessId(Handle pipe, uint32_t* process_id) {
  *process_id = 0;
  if (fake::ShouldFail("GetNamedPipeClientProcessId")) return false;
  const fake::PipeIdentity* identity = fake::IdentityOf(pipe);
  if (identity == nullptr) return false;
  *process_id = identity->client_process_id;
  return true;
}

bool QueryPipeServerProcessId(Handle pipe, uint32_t* process_id) {
  *process_id = 0;
  if (fake::ShouldFail("GetNamedPipeServerProcessId")) return false;
  const fake::PipeIdentity* identity = fake::IdentityOf(pipe);
  if (identity == nullptr) return false;
  *process_id = identity->server_process_id;
  return true;
}

bool QueryPipeServerSessionId(Handle pipe, uint32_t* session_id) {
  *session_id = 0;
  if (fake::ShouldFail("GetNamedPipeServerSessionId")) return false;
  const fake::PipeIdentity* identity = fake::IdentityOf(pipe);
  if (identity == nullptr) return false;
  *session_id = identity->server_session_id;
  return true;
}

// Opening uses up the offer, so a second open of the same name gets the next pipe offered or fails
// with file not found. The caller must close the handle it receives.
Handle OpenClientPipe(const char16_t* name) {
  if (fake::ShouldFail("CreateFileW")) return kNoHandle;
  auto found = fake::I().offered.lower_bound(name);
  if (found == fake::I().offered.end() || found->first != name) {
    SetLastError(kErrorFileNotFound);
    return kNoHandle;
  }
  Handle pipe = found->second;
  fake::I().offered.erase(found);
  return pipe;
}

uint32_t ProcessIdOf(Handle process) {
  if (fake::ShouldFail("GetProcessId")) return 0;
  // LookupAs gives null both for an unknown handle and for an open one of another type, so both
  // end as an invalid handle.
  auto p = fake::LookupAs<fake::Process>(process);
  if (!p) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  return p->pid;
}

// Neither counted nor open to failure injection.
uint32_t CurrentProcessId() {
  return fake::I().process_id;
}

bool SessionIdOfProcess(uint32_t process_id, uint32_t* session_id) {
  *session_id = 0;
  if (fake::ShouldFail("ProcessIdToSessionId")) return false;
  // The process's own id is answered before the map is searched, so it needs no AddProcessById,
  // and an entry added under that id is not consulted.
  if (process_id == fake::I().process_id) {
    *session_id = fake::I().session_id;
    return true;
  }
  auto found = fake::I().processes.find(process_id);
  if (found == fake::I().processes.end()) {
    SetLastError(87);
    return false;
  }
  // It opens the process for PROCESS_QUERY_INFORMATION, which the limited right does not give.
  if (found->second->query_information_denied) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  *session_id = found->second->session;
  return true;
}

// The own id has no special case here: it opens only if it was added too.
// `query_information_denied` does not stop the open, so a process can be watched while its session
// stays unreadable.
Handle OpenProcessToWatch(uint32_t process_id) {
  if (fake::ShouldFail("OpenProcess")) return kNoHandle;
  auto found = fake::I().processes.find(process_id);
  if (found == fake::I().processes.end()) {
    SetLastError(87);  // ERROR_INVALID_PARAMETER: no such process
    return kNoHandle;
  }
  return fake::AddHandle(found->second);
}

}  // namespace quor::os
