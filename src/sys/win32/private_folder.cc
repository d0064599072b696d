#include "sys/win32/private_folder.h"

#include <windows.h>
#include <sddl.h>

#include "sys/win32/win_text.h"

namespace vortlin::win32 {

namespace {
// P: the parent's entries are not inherited. OICI: files and subfolders
// inherit. FA: full access. SY: local system. BA: built-in Administrators.
constexpr wchar_t privateFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}  // namespace

PSECURITY_DESCRIPTOR privateFolderSecurity() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(privateFolderSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return nullptr;
  }
  return sd;
}

Result<> createPrivateFolder(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = privateFolderSecurity();
  if (!sd) return fail(lastError());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  const BOOL created = CreateDirectoryW(widen(path).c_str(), &attributes);
  const DWORD err = created ? 0 : GetLastError();
  LocalFree(sd);
  if (!created) return fail("mkdir " + path + ": " + errorText(err));
  return {};
}

}  // namespace vortlin::win32
