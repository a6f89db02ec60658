// Who the fake process is and who is at the other end of its pipes: its token, its process and
// session ids, processes it can open by id, and named pipes it can open as a client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "os/types.h"
#include "support/fake_process.h"

namespace quor::fake {

// S-1-5-18 and the account Wine runs everything as, as SID bytes.
std::string LocalSystemSid();
std::string WineUserSid();

// This process's token; by default LocalSystem and elevated. A user SID of "" makes the
// TokenUser query fail; `elevation_readable` false makes the TokenElevation query fail. An
// elevated token holds Administrators as an enabled group that may own objects (as LocalSystem's
// and an elevated administrator's do); an unelevated one does not (a standard user's, or an
// administrator's filtered token, where the group is deny-only).
struct OwnToken {
  std::string user_sid = LocalSystemSid();
  uint32_t elevated = 1;
  bool elevation_readable = true;
};
void SetOwnToken(const OwnToken& token);
// Whether this process may give a new object `owner_sid` as its owner (no owner: always):
// its token's user, or Administrators when the token is elevated. Otherwise Windows refuses
// the descriptor with ERROR_INVALID_OWNER (1307).
bool TokenMayOwn(const std::string& owner_sid);

// This process's id (default 1000) and Windows session (default 1).
void SetCurrentProcess(uint32_t process_id, uint32_t session_id);

// A process that OpenProcess can open by id and whose session ProcessIdToSessionId knows.
std::shared_ptr<Process> AddProcessById(const std::u16string& image_path, uint32_t process_id,
                                        uint32_t session_id = 1);

// What the pipe queries say about a pipe handle of the fake (MakePipe).
struct PipeIdentity {
  bool server_end = true;
  uint32_t client_process_id = 4242;
  uint32_t server_process_id = 4242;
  uint32_t server_session_id = 1;
};
void SetPipeIdentity(os::Handle pipe, const PipeIdentity& identity);

// The next CreateFileW of exactly `name` hands the logic `pipe` (a MakePipe handle the test
// made; the logic then owns it). Pipes offered for one name are handed out in the order
// offered. A pipe never opened stays the test's to close.
void OfferPipe(const std::u16string& name, os::Handle pipe);
// The first offered pipe the logic never opened (its offer ends); kNoHandle when none is left.
os::Handle TakeBackOfferedPipe(const std::u16string& name);

}  // namespace quor::fake
