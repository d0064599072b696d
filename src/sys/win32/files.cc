/*
 * Does the file work on Windows with the standard library's streams and file system calls, leaving
 * private folders to win32::createPrivateFolder. A replacement is written to a ".tmp" file next to
 * the target and renamed over it once the stream has closed. Permission bits play no part here, so
 * the functions that can report a mode change return an empty one.
 */
#include "sys/files.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sys/error_text.h"
#include "sys/win32/private_folder.h"

namespace vortlin::sys {

bool usesWindowsPaths() noexcept { return true; }

FileContent readWholeFile(const std::string& path) {
  FileContent out;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    out.notFound = true;
    out.error = systemError("open", path, ENOENT);
    return out;
  }
  // Caught before opening, so that a folder is reported as EISDIR and not as the generic open
  // failure below.
  if (status.type() == std::filesystem::file_type::directory) {
    out.error = systemError("read", path, EISDIR);
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = Error("open " + path + ": access denied");
    return out;
  }
  out.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) out.error = Error("read " + path + ": read failed");
  return out;
}

Result<> makeFolders(const std::string& dir, unsigned, WindowsFolderAccess access) {
  std::error_code ec;
  if (dir.empty()) return {};
  if (access == WindowsFolderAccess::Inherited) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("mkdir " + dir + ": " + ec.message());
    return {};
  }
  // A folder that already exists is accepted with the access it has.
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && parent != std::filesystem::path(dir)) {
    // Only the last folder is made private: for C:\a\b\c, a and b are created as ordinary folders
    // and c by createPrivateFolder.
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("mkdir " + parent.string() + ": " + ec.message());
  }
  if (auto r = win32::createPrivateFolder(dir); !r) {
    if (std::filesystem::is_directory(dir, ec)) return {};  // made by someone else meanwhile
    return r;
  }
  return {};
}

Result<std::optional<ModeChange>> replaceOwnerOnlyFile(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("open " + temp + ": cannot create file");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Pushes buffered bytes out now, so that a late write failure shows in the check below.
    out.flush();
    if (!out) {
      // Windows does not remove a file that this stream still holds open.
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return fail("write " + temp + ": write failed");
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);  // MoveFileExW with MOVEFILE_REPLACE_EXISTING
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail("rename " + temp + " " + path + ": " + ec.message());
  }
  return std::optional<ModeChange>();
}

Result<std::optional<ModeChange>> keepOwnerOnly(const std::string&) { return std::optional<ModeChange>(); }

Result<std::FILE*> openForAppend(const std::string& path) {
  // Append mode creates a missing file, and binary keeps "\n" from becoming "\r\n".
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return fail(systemError("open", path, errno));
  return f;
}

}  // namespace vortlin::sys
