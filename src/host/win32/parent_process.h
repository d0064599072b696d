// The process that started this one, as the system's process list tells it.
// Safe from any thread.
#pragma once

#include <windows.h>

#include <string>

namespace vortlin::win32 {

// The id of the process that started this one; 0 when it cannot be told.
DWORD parentProcessId();

// The image name (without folder) of process `pid`; empty when it cannot be
// told.
std::wstring processImageName(DWORD pid);

}  // namespace vortlin::win32
