// The private folder's access list as the system reads it back.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

#include "host/win32/private_folder.h"
#include "host/win32/win_text.h"

namespace vortlin::win32 {
namespace {

std::wstring freshTempPath(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + name + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64());
}

// The DACL of `path` in SDDL form, with the control flags.
std::wstring daclOf(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return L"<unreadable>";
  }
  wchar_t* text = nullptr;
  std::wstring out = L"<unconvertible>";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

TEST(PrivateFolder, OnlySystemAndAdministratorsInheritedByContents) {
  const std::wstring path = freshTempPath(L"vortlin-private-");
  ASSERT_TRUE(createPrivateFolder(narrow(path))) << narrow(path);

  const std::wstring dacl = daclOf(path);
  EXPECT_EQ(dacl, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << narrow(dacl);

  // A file made inside gets both entries as inherited ones, and no others.
  const std::wstring file = path + L"\\config.json";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  const std::wstring fileDacl = daclOf(file);
  EXPECT_NE(fileDacl.find(L"(A;ID;FA;;;SY)"), std::wstring::npos) << narrow(fileDacl);
  EXPECT_NE(fileDacl.find(L"(A;ID;FA;;;BA)"), std::wstring::npos) << narrow(fileDacl);
  EXPECT_EQ(fileDacl.find(L";BU)"), std::wstring::npos) << narrow(fileDacl);

  DeleteFileW(file.c_str());
  RemoveDirectoryW(path.c_str());
}

TEST(PrivateFolder, ExistingFolderIsAnErrorWithTheSystemText) {
  const std::wstring path = freshTempPath(L"vortlin-private-");
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  Result<> r = createPrivateFolder(narrow(path));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + narrow(path) + ": " + errorText(ERROR_ALREADY_EXISTS));
  RemoveDirectoryW(path.c_str());
}

}  // namespace
}  // namespace vortlin::win32
