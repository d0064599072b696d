// The private folder's access list as the system reads it back, on the
// folder and on the files the agent makes in it (the configuration, the
// admin key).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

#include "admin/admin_key.h"
#include "sys/files.h"
#include "sys/win32/private_folder.h"
#include "sys/win32/win_text.h"

namespace vortlin::win32 {
namespace {

std::wstring freshTempPath(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + name + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
}

// The DACL of `path` in SDDL form, with the control flags.
std::wstring daclOf(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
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

// Wine keeps no access lists on its files (it maps them to permission bits),
// so what a folder's list reads back is only meaningful on Windows.
bool systemKeepsAccessLists() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr; }

// The buffer is large enough for any SID, so nothing is allocated. CreateWellKnownSid reads the
// capacity from size and stores the length there.
bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// This looks at the descriptor in memory, before any file system is involved, so unlike the next
// test it also runs under Wine.
TEST(PrivateFolder, AccessListGrantsSystemAndAdministratorsOnlyInheritedAndProtected) {
  PSECURITY_DESCRIPTOR sd = privateFolderSecurity();
  ASSERT_NE(sd, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the parent's entries would reach the folder";

  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  // A DACL that is present but null grants everyone full access, so the flag alone would prove too
  // little.
  ASSERT_TRUE(present && dacl);
  ASSERT_EQ(dacl->AceCount, 2);
  // The order matters: entry 0 must be the system account and entry 1 the administrators.
  const WELL_KNOWN_SID_TYPE expected[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &raw));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Both flags are needed for files and subfolders made inside to receive the entry.
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    // SidStart is the first word of a SID stored inside the entry itself, so its address serves as
    // the SID pointer.
    EXPECT_TRUE(isWellKnown(&ace->SidStart, expected[i])) << "entry " << i;
  }
  LocalFree(sd);
}

TEST(PrivateFolder, FolderAndItsFilesCarryTheList) {
  if (!systemKeepsAccessLists()) GTEST_SKIP() << "Wine keeps no access lists on files";
  const std::wstring path = freshTempPath(L"vortlin-private-");
  ASSERT_TRUE(createPrivateFolder(narrow(path))) << narrow(path);
  const std::wstring dacl = daclOf(path);
  // P marks the list as protected from the parent's entries, OICI passes each entry on to files
  // and subfolders, and FA is full access for SY, the system, and BA, the administrators.
  EXPECT_EQ(dacl, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << narrow(dacl);

  // A file made inside gets both entries as inherited ones, and no others.
  const std::wstring file = path + L"\\config.json";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // ID marks an inherited entry. P is absent because the file takes its list from the folder, and
  // OICI is absent because a file has no children.
  EXPECT_EQ(daclOf(file), L"D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)");

  // The file goes first, since RemoveDirectoryW removes only an empty folder.
  DeleteFileW(file.c_str());
  RemoveDirectoryW(path.c_str());
}

TEST(PrivateFolder, TheAdminKeyMadeThereCarriesTheListAndNothingElse) {
  // The folder as the agent makes it beside ProgramData's configuration.
  const std::wstring base = freshTempPath(L"vortlin-programdata-");
  ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
  const std::wstring folder = base + L"\\VortlinLinks";
  ASSERT_TRUE(sys::makeFolders(narrow(folder), 0750, sys::WindowsFolderAccess::AdminsOnly));
  const std::string key = narrow(folder) + "\\admin.key";
  const auto made = admin::loadOrCreateAdminKey(key);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(made->created);
  EXPECT_TRUE(admin::isAdminKey(made->key));
  EXPECT_EQ(admin::readAdminKey(key).key, made->key);
  if (systemKeepsAccessLists()) {
    EXPECT_EQ(daclOf(folder), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(daclOf(widen(key)), L"D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)") << "only SYSTEM and Administrators";
  }
  DeleteFileW(widen(key).c_str());
  RemoveDirectoryW(folder.c_str());
  RemoveDirectoryW(base.c_str());
}

TEST(PrivateFolder, ExistingFolderIsAnErrorWithTheSystemText) {
  const std::wstring path = freshTempPath(L"vortlin-private-");
  // The folder is made directly through the system, so the call under test meets a name already
  // taken.
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  Result<> r = createPrivateFolder(narrow(path));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + narrow(path) + ": " + errorText(ERROR_ALREADY_EXISTS));
  RemoveDirectoryW(path.c_str());
}

}  // namespace
}  // namespace vortlin::win32
