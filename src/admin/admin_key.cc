#include "admin/admin_key.h"

#include <filesystem>

#include "admin/secrets.h"
#include "base/ascii.h"
#include "base/log.h"
#include "sys/files.h"

namespace vortlin::admin {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string notAKey(const std::string& path) {
  return path + " holds no admin key (64 hexadecimal digits); delete it and start the agent again to make a new one";
}

}  // namespace

std::string adminKeyPath(std::string_view configPath) {
  return (std::filesystem::path(std::string(configPath)).parent_path() / std::string(kAdminKeyFileName)).string();
}

bool isAdminKey(std::string_view text) {
  if (text.size() != kAdminKeyDigits) return false;
  for (const char c : text) {
    if (hexDigitValue(c) < 0) return false;
  }
  return true;
}

std::string adminKeyIn(std::string_view fileText) {
  const std::string_view text = trimmed(fileText);
  return isAdminKey(text) ? lowerASCII(text) : std::string();
}

AdminKeyRead readAdminKey(const std::string& path) {
  AdminKeyRead out;
  sys::FileContent read = sys::readWholeFile(path);
  if (read.error) {
    out.error = read.error->message();
    out.notFound = read.notFound;
    return out;
  }
  out.key = adminKeyIn(read.data);
  if (out.key.empty()) {
    out.error = notAKey(path);
    out.notAKey = true;
  }
  return out;
}

Result<AdminKeyLoaded> loadOrCreateAdminKey(const std::string& path) {
  AdminKeyRead read = readAdminKey(path);
  if (!read.key.empty()) {
    auto protectedNow = sys::keepOwnerOnly(path);
    if (!protectedNow) return fail(Error::wrap("admin key: ", std::move(protectedNow.error())));
    if (const auto& change = *protectedNow) {
      log::line("admin key file " + path + " was open to other users (mode " + change->before +
                "); made owner-only (mode " + change->after + ")");
    }
    return AdminKeyLoaded{std::move(read.key), false};
  }
  if (!read.notFound) return fail("admin key: " + read.error);

  auto key = randomHex(kAdminKeyDigits / 2);
  if (!key) return fail(Error::wrap("admin key: ", std::move(key.error())));
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto made = sys::makeFolders(dir, 0750, sys::WindowsFolderAccess::AdminsOnly); !made) {
    return fail(Error::wrap("admin key: ", std::move(made.error())));
  }
  if (auto written = sys::replaceOwnerOnlyFile(path, *key + "\n"); !written) {
    return fail(Error::wrap("admin key: ", std::move(written.error())));
  }
  return AdminKeyLoaded{std::move(*key), true};
}

}  // namespace vortlin::admin
