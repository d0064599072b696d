#include "host/win32/parent_process.h"

#include <tlhelp32.h>

#include <functional>

namespace vortlin::win32 {

namespace {

// The list entry of process `pid`, handed to `use`; false when there is none.
bool withProcessEntry(DWORD pid, const std::function<void(const PROCESSENTRY32W&)>& use) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      use(entry);
      found = true;
      break;
    }
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace

DWORD parentProcessId() {
  DWORD parent = 0;
  withProcessEntry(GetCurrentProcessId(), [&](const PROCESSENTRY32W& e) { parent = e.th32ParentProcessID; });
  return parent;
}

std::wstring processImageName(DWORD pid) {
  std::wstring name;
  if (pid == 0) return name;
  withProcessEntry(pid, [&](const PROCESSENTRY32W& e) { name = e.szExeFile; });
  if (auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
  return name;
}

}  // namespace vortlin::win32
