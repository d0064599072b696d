/*
 * Reads, creates and replaces files through POSIX descriptor calls, reporting a failure as a
 * Result error or, for a whole-file read, inside the returned content. A replacement is built in a
 * temporary file beside the target, gets its mode before its first byte, is synced and then
 * renamed over the target, so that the path leads to the old content or the new, not a mixture.
 * The functions that keep a file to its owner report a ModeChange when they had to take access
 * away from group or others.
 */
#include "sys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "sys/error_text.h"

namespace vortlin::sys {

namespace {

// "0644".
std::string octalMode(mode_t mode) {
  // Callers mask the mode with 07777, so four digits and the terminator use 5 of the 8 bytes.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

Result<> writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  // One call may take only part: if 4,096 of 10,000 bytes went out, the next starts at offset
  // 4,096 with 5,904 left. Empty input succeeds without a call.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(reasonText(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

bool usesWindowsPaths() noexcept { return false; }

FileContent readWholeFile(const std::string& path) {
  FileContent out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    out.notFound = err == ENOENT;
    out.error = systemError("open", path, err);
    return out;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // What was read before the failure stays in `data`, so `error` tells whether the content is
      // complete.
      out.error = systemError("read", path, errno);
      break;
    }
  }
  ::close(fd);
  return out;
}

Result<> makeFolders(const std::string& dir, unsigned mode, WindowsFolderAccess) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", dir, ENOTDIR));
  }
  // Parents are made first: for "/a/b/c" with only "/a" present, the recursion makes "/a/b" and
  // then this call makes "/a/b/c". The root is its own parent, which the comparison with `dir`
  // catches.
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto r = makeFolders(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Someone else may have made the folder since the stat above; for "a/b/" the recursion itself
    // has just made "a/b". Both count as success.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", dir, err));
  }
  return {};
}

Result<std::optional<ModeChange>> replaceOwnerOnlyFile(const std::string& path, const std::string& bytes) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replace the file the link points to, not the link.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(systemError("open", path, EISDIR));

  const std::filesystem::path targetPath(target);
  std::string dir = targetPath.parent_path().string();
  if (dir.empty()) dir = ".";
  // In the target's own folder, because rename cannot cross file systems. mkostemp overwrites the
  // X's in `temp` with the name it chose.
  std::string temp = (targetPath.parent_path() / ("." + targetPath.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", temp, errno));

  // For failures while `fd` is still open. The caller builds the error from errno first, since
  // close and unlink may change it.
  const auto abandon = [&](Error error) -> Result<std::optional<ModeChange>> {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  std::optional<ModeChange> change;
  if (exists) {
    // Keep the old file's permission bits and, where allowed, its owner; but
    // the file holds a secret, so access for group and others goes.
    mode_t mode = st.st_mode & 07777;
    // 0644 becomes 0600 and is reported as "0644" to "0600"; 0600 stays as it is and `change`
    // remains empty.
    if ((mode & 077) != 0) {
      const mode_t tightened = mode & 0700;
      change = ModeChange{octalMode(mode), octalMode(tightened)};
      mode = tightened;
    }
    if (::fchmod(fd, mode) != 0) return abandon(systemError("chmod", temp, errno));
    // Comes after fchmod, which an unprivileged process may no longer use once the file belongs to
    // another user.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
    }
  } else if (::fchmod(fd, 0600) != 0) {
    return abandon(systemError("chmod", temp, errno));
  }
  if (auto r = writeAll(fd, bytes); !r) {
    return abandon(Error("write " + temp + ": " + r.error().message()));
  }
  // Content has to reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(fd) != 0) return abandon(systemError("sync", temp, errno));
  // `abandon` is not used from here on: it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(systemError("close", temp, err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(Error("rename " + temp + " " + target + ": " + reasonText(err)));
  }
  // Make the rename itself durable; not every file system can sync a folder.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return change;
}

Result<std::optional<ModeChange>> keepOwnerOnly(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(systemError("stat", path, errno));
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::optional<ModeChange>();
  const mode_t tightened = mode & 0700;
  if (::chmod(path.c_str(), tightened) != 0) return fail(systemError("chmod", path, errno));
  return std::optional<ModeChange>(ModeChange{octalMode(mode), octalMode(tightened)});
}

Result<std::FILE*> openForAppend(const std::string& path) {
  // 0640, less the umask, applies only when the file is created; an existing file keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return fail(systemError("open", path, errno));
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    const int err = errno;
    ::close(fd);
    return fail(systemError("open", path, err));
  }
  // The stream now owns the descriptor, and fclose by the caller closes both.
  return f;
}

}  // namespace vortlin::sys
