/*
 * Follows an admin key file from its path to its contents and mode. One function derives the path
 * from the configuration's path, loadOrCreateAdminKey may create the file or narrow its mode, and
 * readAdminKey only looks. The tests that touch the disk work in temporary folders of their own,
 * so a key made in one cannot reach another. Refusals are checked as closely as successes: the
 * message, and for contents that are no key also the file left as it was.
 */
#include "admin/admin_key.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace vortlin::admin {
namespace {

using vortlin::testing::CapturedLog;
using vortlin::testing::permissions;
using vortlin::testing::readFile;
using vortlin::testing::TempDir;

TEST(AdminKeyFile, LiesBesideTheConfigurationFile) {
  EXPECT_EQ(adminKeyPath("/var/lib/VortlinLinks/config.json"), "/var/lib/VortlinLinks/admin.key");
  // A bare file name has no folder part, so the result is a bare name too and stays relative to
  // the working directory.
  EXPECT_EQ(adminKeyPath("config.json"), "admin.key");
}

TEST(AdminKeyFile, IsMadeOnceOwnerOnlyAndReadBackUnchanged) {
  TempDir tmp;
  const std::string path = tmp.file("VortlinLinks/admin.key");
  std::vector<std::string> lines;
  // Declared outside the block because the result is needed after the log capture, which covers
  // only the call that creates the key, has ended.
  Result<AdminKeyLoaded> made;
  {
    const CapturedLog log;
    made = loadOrCreateAdminKey(path);
    lines = log.lines();
  }
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(made->created);
  EXPECT_TRUE(isAdminKey(made->key)) << made->key;
  // The newline belongs to the file, not to the key: 64 digits are returned and 65 bytes are
  // stored.
  EXPECT_EQ(readFile(path), made->key + "\n");
  EXPECT_EQ(permissions(path), 0600u);
  // The missing parent folder is made along with the key. Its group may enter and list it, but the
  // key inside stays owner-only.
  EXPECT_EQ(permissions(tmp.file("VortlinLinks")), 0750u);
  EXPECT_TRUE(lines.empty()) << "the key is never logged";

  // The next start reads the same key; `open` reads it without changing anything.
  const auto again = loadOrCreateAdminKey(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key, made->key);
  EXPECT_EQ(readAdminKey(path).key, made->key);

  // Another folder gets another key.
  const auto other = loadOrCreateAdminKey(tmp.file("other/admin.key"));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->key, made->key);
}

TEST(AdminKeyFile, AKeyWrittenByHandIsReadWithoutItsBlanksAndInLowerCase) {
  TempDir tmp;
  const std::string key(64, 'A');
  // Blanks stand on both sides: two spaces and a tab before, a carriage return and two newlines
  // after.
  const std::string path = tmp.write("admin.key", "  \t" + key + "\r\n\n");
  EXPECT_EQ(readAdminKey(path).key, std::string(64, 'a'));
  const auto loaded = loadOrCreateAdminKey(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->key, std::string(64, 'a'));
  EXPECT_EQ(readFile(path), "  \t" + key + "\r\n\n");  // never rewritten
}

TEST(AdminKeyFile, AFileThatHoldsNoKeyStopsTheStartAndStaysAsItIs) {
  // Each content breaks the form in one way: no digits, one too few, one too many, a letter past
  // f, a prefix, and a blank in the middle, which trimming the ends does not remove.
  const std::string cases[] = {
      "",
      "\n",
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(63, 'a') + "g",
      "key=" + std::string(64, 'a'),
      std::string(32, 'a') + " " + std::string(32, 'a'),
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE(content);
    TempDir tmp;
    const std::string path = tmp.write("admin.key", content);
    const auto loaded = loadOrCreateAdminKey(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "admin key: " + path +
                                            " holds no admin key (64 hexadecimal digits); delete it and start the "
                                            "agent again to make a new one");
    EXPECT_EQ(readFile(path), content);
    const AdminKeyRead read = readAdminKey(path);
    EXPECT_TRUE(read.key.empty());
    // An empty key alone does not say why. The two flags tell a file with unusable contents from a
    // file that is missing.
    EXPECT_TRUE(read.notAKey);
    EXPECT_FALSE(read.notFound);
  }
}

TEST(AdminKeyFile, AKeyThatCannotBeReadOrMadeStopsTheStartWithTheReason) {
  TempDir tmp;
  // A directory in the key's place makes reading fail for root as well, which removing permission
  // bits would not do.
  ASSERT_TRUE(std::filesystem::create_directory(tmp.file("admin.key")));
  // The link's target does not exist, so the name "dangling" is taken and yet cannot serve as the
  // key's folder.
  ASSERT_EQ(::symlink(tmp.file("missing/target").c_str(), tmp.file("dangling").c_str()), 0);
  struct Case {
    std::string path;
    std::string_view reason;
  } cases[] = {
      {tmp.file("admin.key"), "is a directory"},
      {tmp.file("dangling/admin.key"), "mkdir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto loaded = loadOrCreateAdminKey(c.path);
    ASSERT_FALSE(loaded.has_value());
    // rfind with position 0 can match only at the start, so this checks the prefix and not just
    // that the words occur somewhere.
    EXPECT_EQ(loaded.error().message().rfind("admin key: ", 0), 0u) << loaded.error().message();
    EXPECT_NE(loaded.error().message().find(c.reason), std::string::npos) << loaded.error().message();
  }
}

TEST(AdminKeyFile, ReadingAMissingKeyCreatesNothing) {
  TempDir tmp;
  const AdminKeyRead read = readAdminKey(tmp.file("VortlinLinks/admin.key"));
  EXPECT_TRUE(read.notFound);
  EXPECT_TRUE(read.key.empty());
  EXPECT_FALSE(read.error.empty());
  // Looks for the folder, not just the file, because a read must not leave even an empty parent
  // behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("VortlinLinks")));
}

TEST(AdminKeyFile, AKeyOthersCouldReadIsMadeOwnerOnlyAtStart) {
  struct Case {
    mode_t before;
    // Group and other bits are dropped, as in 0644 to 0600. A stricter mode is not widened: 0400
    // stays 0400.
    mode_t after;
  } cases[] = {{0644, 0600}, {0640, 0600}, {0604, 0600}, {0660, 0600}, {0600, 0600}, {0400, 0400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    TempDir tmp;
    const std::string path = tmp.write("admin.key", std::string(64, 'b') + "\n");
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    // Capture starts after the file is prepared, so the lines come from the load alone.
    const CapturedLog log;
    const Result<AdminKeyLoaded> loaded = loadOrCreateAdminKey(path);
    const std::vector<std::string> lines = log.lines();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(permissions(path), c.after);
    if (c.before == c.after) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Four octal digits and the terminator fit: mode 0644 prints as "0644", with the leading
      // zero the message shows.
      char before[8];
      std::snprintf(before, sizeof before, "%04o", static_cast<unsigned>(c.before));
      EXPECT_EQ(lines, std::vector<std::string>{"admin key file " + path + " was open to other users (mode " + before +
                                                "); made owner-only (mode 0600)"});
    }
  }
}

}  // namespace
}  // namespace vortlin::admin
