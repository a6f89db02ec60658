/*
 * Gives the core its own folder of geo data for one run, filled from the client's pipe or from the
 * installed files. Staging records the folder in the session as soon as it exists, and removal
 * works from that record alone, so a run that fails half-way is cleaned up like a finished one.
 * Removal must come after the last use of the files.
 */
#include "tunnel/geo_staging.h"

#include "common/wide_path.h"
#include "os/files.h"
#include "os/security.h"
#include "os/staged_files.h"
#include "tunnel/session_pipe.h"

namespace quor {
namespace {

// The order matches file_sizes in StageGeoData and the order in which the payloads arrive on the
// pipe.
constexpr const char* kGeoFileNames[] = {"geoip.dat", "geosite.dat"};

bool ComposeInFolder(const WidePath& folder, const char* name, WidePath* path) {
  path->Clear();
  return path->Append(folder.c_str(), folder.size()) && path->Append(u'\\') &&
         path->AppendAscii(name);
}

// The session learns the path only after the folder was created here. A folder that already
// existed fails the call and stays unrecorded, so RemoveStagingFolder never touches it.
bool CreateStagingFolder(WorkerSession* session) {
  void* descriptor = os::ConvertSddlToSecurityDescriptor(kStagingFolderSddl);
  if (descriptor == nullptr) return false;
  WidePath folder;
  bool ok = folder.Append(session->resourcesFolder.c_str(), session->resourcesFolder.size()) &&
            folder.AppendAscii("\\.quor-geo-") && folder.AppendAscii(session->token.c_str()) &&
            os::CreateFolder(folder.c_str(), descriptor);
  os::FreeSecurityDescriptor(descriptor);
  if (!ok) return false;
  session->stagingFolder.Clear();
  return session->stagingFolder.Append(folder.c_str(), folder.size());
}

// The payload goes straight to disk through one chunk buffer, never whole in memory.
bool WritePayload(const WorkerSession& session, const WidePath& target, uint32_t size,
                  uint64_t deadline) {
  os::Handle file = os::CreateNewTemporaryFile(target.c_str());
  if (!os::IsValid(file)) return false;
  static uint8_t chunk[kStagingChunkSize];
  uint32_t remaining = size;
  while (remaining > 0) {
    // For a size of 150000 the chunks are 65536, 65536 and 18928 bytes; the last never reads past
    // this payload into the next one.
    uint32_t take = remaining < kStagingChunkSize ? remaining : kStagingChunkSize;
    uint32_t written = 0;
    if (!ReadExact(session, chunk, take, deadline) ||
        !os::WriteToFile(file, chunk, take, &written) || written != take) {
      break;
    }
    remaining -= take;
  }
  os::CloseHandle(file);
  // A chunk is subtracted only after it was both read and written in full, so any break leaves a
  // remainder above zero and reports failure.
  return remaining == 0;
}

}  // namespace

bool StageGeoData(WorkerSession* session, const GeoSizes& sizes, uint64_t deadline) {
  // The session's folder path stays empty here, which makes the worker point the core at the
  // resources folder instead.
  if (sizes.geoip == 0 && sizes.geosite == 0) return true;
  if (!CreateStagingFolder(session)) return false;

  const uint32_t file_sizes[] = {sizes.geoip, sizes.geosite};
  for (int i = 0; i < 2; ++i) {
    WidePath staged;
    if (!ComposeInFolder(session->stagingFolder, kGeoFileNames[i], &staged)) return false;
    if (file_sizes[i] > 0) {
      if (!WritePayload(*session, staged, file_sizes[i], deadline)) return false;
    } else {
      WidePath installed;
      // The copy would keep the installed file's attributes: a read-only one could not be
      // deleted at the end, and the folder would outlive the run.
      if (!ComposeInFolder(session->resourcesFolder, kGeoFileNames[i], &installed) ||
          !os::CopyFileNoOverwrite(installed.c_str(), staged.c_str()) ||
          !os::SetTemporaryAttributes(staged.c_str())) {
        return false;
      }
    }
  }
  return true;
}

// Safe to call when staging never began or stopped early: an empty path returns at once, and a
// file that is missing just fails its deletion.
void RemoveStagingFolder(const WorkerSession& session) {
  if (session.stagingFolder.empty()) return;
  for (const char* name : kGeoFileNames) {
    WidePath staged;
    if (!ComposeInFolder(session.stagingFolder, name, &staged)) continue;
    // A copy whose attributes could not be set may still be read-only.
    if (!os::DeleteFileAt(staged.c_str()) && os::SetTemporaryAttributes(staged.c_str())) {
      os::DeleteFileAt(staged.c_str());
    }
  }
  os::RemoveFolder(session.stagingFolder.c_str());
}

}  // namespace quor
