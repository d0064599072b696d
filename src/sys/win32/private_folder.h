// Folders that only the system and administrators may open. The
// configuration file holds the device token in the clear, and on Windows the
// program-data folder is readable by every local user.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace vortlin::win32 {

// Creates the folder `path` (its parent must exist) with a protected access
// list: full control for SYSTEM and for the Administrators group, inherited by
// every file and folder created in it, nothing inherited from the parent.
// Fails with the system's text when the folder cannot be created, also when
// it exists already. Safe from any thread.
Result<> createPrivateFolder(const std::string& path);

// The security descriptor that createPrivateFolder gives the folder; free it
// with LocalFree. nullptr when it cannot be built.
PSECURITY_DESCRIPTOR privateFolderSecurity();

}  // namespace vortlin::win32
