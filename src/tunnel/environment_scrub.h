// Clearing the environment a privileged worker inherited from whoever started it.
#pragma once

namespace quor {

// Deletes every variable, keeps the hidden entries that begin with '=' (per-drive current
// folders and the like), then sets SystemRoot and WINDIR to the Windows folder. A Windows
// folder that cannot be read, or is 260 characters or longer, fails before anything changes;
// a failed deletion fails the scrub after the walk.
bool ScrubEnvironment();

}  // namespace quor
