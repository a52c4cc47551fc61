#pragma once
// The state store: one root-only directory, an exclusive lock file per state
// file, whole-file replacement through rename, and an existence check.

#include <string>
#include <string_view>

#include "failure.h"
#include "file_io.h"
#include "result.h"

namespace sorrelkin {

// An exclusive flock on <state file>.lock; closing the descriptor releases it.
struct StateLock {
  UniqueFd fd;
};

enum class Presence { Present, Absent };

// Creates and checks the state directory, then opens and locks the lock file
// of state_file, waiting as long as another process holds it. A lock granted
// on a file that the lock path no longer names (removed or replaced
// meanwhile) is let go and taken again on what stands there now.
Result<StateLock> lock_state_file(const std::string& state_file);

// Replaces state_file with content in one rename; on failure the old file is
// left byte for byte and the temporary file is removed.
Result<void> write_file_atomically(const std::string& state_file, std::string_view content);

// Present, Absent, or "cannot look at {}: {}". A symbolic link is not
// followed: whatever it leads to, or when it leads nowhere, it is Present,
// so that the command goes on to read the file and fails as every command
// fails on a link there.
Result<Presence> path_exists(const std::string& path);

// The first step of a command that undoes what a state file records, taken
// before the privilege check so that a run with nothing on file needs no
// root: Absent, or Present for a caller that is root or may be. A caller
// known not to be root is refused (NotRoot) when the file is there, and with
// "cannot look at {}: {}: {cannot_tell}" when it cannot be looked at, which
// fails a root caller with the look's message alone (Failed).
Result<Presence, Failure> state_file_presence(const std::string& state_file,
                                              bool root_or_unknown, std::string_view cannot_tell);

}  // namespace sorrelkin
