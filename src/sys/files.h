// Files and folders: reading a whole file, making folders, replacing a file
// atomically, opening a file for appending. Errors read "op path: reason".
// Safe from any thread; callers serialise work on the same path.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "base/error.h"

namespace vortlin::sys {

// True where paths are written the Windows way (volumes, "\" separators).
bool usesWindowsPaths() noexcept;

struct FileContent {
  std::string data;
  std::optional<Error> error;
  bool notFound = false;  // the error says the file does not exist
};

// The whole content of the file at `path`.
FileContent readWholeFile(const std::string& path);

// Who may open the last folder that makeFolders creates, on Windows. (Windows
// folders take their access list from their parent; POSIX ones their mode.)
enum class WindowsFolderAccess {
  Inherited,
  // Only SYSTEM and the Administrators group, inherited by everything made
  // inside, nothing from the parent: for the folder of the device token,
  // since ProgramData is readable by every local user.
  AdminsOnly,
};

// Creates `dir` and its missing parents; a folder that exists already is
// fine (also one made by someone else meanwhile). POSIX: every new folder
// gets the permission bits `mode` (before the umask).
Result<> makeFolders(const std::string& dir, unsigned mode,
                     WindowsFolderAccess access = WindowsFolderAccess::Inherited);

// A permission change replaceOwnerOnlyFile made, as octal texts ("0644").
struct ModeChange {
  std::string before;
  std::string after;
};

// Replaces the file at `path` with `bytes` so that a reader (or a crash) sees
// either the old content or the new one, never a mixture or a truncated file:
// a temporary file in the same folder, written and flushed, is renamed over
// the old one.
// POSIX: a symbolic link is kept and its target replaced; a new file gets mode 0600; an existing one keeps its mode and
// owner except that access for group and others is removed, since the file holds a secret; the removal is returned so
// that the caller can report it. Windows: the file's access comes from its folder.
Result<std::optional<ModeChange>> replaceOwnerOnlyFile(const std::string& path, const std::string& bytes);

// POSIX: removes access for group and others from the file at `path` when it
// has any (it holds a secret) and returns that change; nothing when it has
// none. Windows: the file's access comes from its folder; nothing changes.
Result<std::optional<ModeChange>> keepOwnerOnly(const std::string& path);

// Opens `path` for appending, creating it when missing (POSIX: mode 0640
// before the umask, closed on exec).
Result<std::FILE*> openForAppend(const std::string& path);

}  // namespace vortlin::sys
