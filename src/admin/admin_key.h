// The admin key: the secret whose holders may change what the agent
// publishes. It lies in admin.key beside the configuration file, in the same
// private folder and with the same protection (POSIX: mode 0600, owned by the
// agent's account; Windows: the folder's SYSTEM + Administrators access
// list), so exactly those who may read the device token may use it. The file
// holds 64 lower-case hexadecimal digits (32 bytes of OpenSSL's generator)
// and a line feed. The key itself is never logged, printed, sent in a reply
// or put into a URL or a command line. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vortlin::admin {

inline constexpr std::string_view kAdminKeyFileName = "admin.key";
inline constexpr std::size_t kAdminKeyDigits = 64;

// The key file that belongs to the configuration file at `configPath`.
std::string adminKeyPath(std::string_view configPath);

// Whether `text` is a key as the file holds it: exactly 64 hexadecimal
// digits (either case), nothing else.
bool isAdminKey(std::string_view text);

// The key that `fileText` (a key file's whole content) holds, in lower case:
// surrounding white space is ignored. Empty when it holds no key.
std::string adminKeyIn(std::string_view fileText);

struct AdminKeyRead {
  std::string key;        // empty when it could not be read
  std::string error;      // why not: the system's text, or that it holds no key
  bool notFound = false;  // the file does not exist
  bool notAKey = false;   // it was read but holds no key
};

// Reads the key from `path` without creating or changing anything (the
// `open` command). Surrounding white space is ignored; the key comes back in
// lower case.
AdminKeyRead readAdminKey(const std::string& path);

struct AdminKeyLoaded {
  std::string key;
  bool created = false;  // the file was missing and has been made now
};

// At the agent's start: reads the key at `path`, or makes a new one when the
// file is missing (its folder is made as the configuration's is). A file that
// group or others could open is made owner-only, with a log line. Fails, with
// a text that names the file, when it cannot be read, made or protected, or
// holds no key; the agent then does not start.
Result<AdminKeyLoaded> loadOrCreateAdminKey(const std::string& path);

}  // namespace vortlin::admin
