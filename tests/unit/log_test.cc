#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/log.h"
#include "host/run.h"

namespace vortlin {
namespace {

namespace fs = std::filesystem;

const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vortlin-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    log::resetForTesting();
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  mode_t oldMask_ = 0;
};

TEST_F(LogTest, LinesCarryDateAndTimeAndExactlyOneLineFeed) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  log::resetForTesting(sink);
  log::line("first");
  log::line("second\n");
  log::line("");
  std::rewind(sink);
  char buf[512];
  std::size_t n = std::fread(buf, 1, sizeof buf, sink);
  std::fclose(sink);
  log::resetForTesting();
  EXPECT_TRUE(std::regex_match(std::string(buf, n),
                               std::regex(kPrefix + "first\n" + kPrefix + "second\n" + kPrefix + "\n")))
      << std::string(buf, n);
}

TEST_F(LogTest, SetupCreatesTheLogFolderBesideTheConfigurationAndAppends) {
  fs::path config = dir_ / "Vortlin Links" / "config.json";
  fs::create_directories(config.parent_path());
  ASSERT_TRUE(setupLogging(config.string()));
  log::line("one");
  log::resetForTesting();

  fs::path logs = config.parent_path() / "logs";
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((logs / "agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A second set-up (another process start) appends to what is there.
  ASSERT_TRUE(setupLogging(config.string()));
  log::line("two");
  log::resetForTesting();
  EXPECT_TRUE(std::regex_match(readAll(logs / "agent.log"), std::regex(kPrefix + "one\n" + kPrefix + "two\n")))
      << readAll(logs / "agent.log");
}

TEST_F(LogTest, SetupCreatesMissingParentFolders) {
  fs::path config = dir_ / "a" / "b" / "config.json";
  ASSERT_TRUE(setupLogging(config.string()));
  log::resetForTesting();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "a" / "b" / "logs" / "agent.log"));
}

TEST_F(LogTest, SetupFailsWhenTheFolderCannotBeMade) {
  std::ofstream(dir_ / "file") << "x";
  Result<> r = setupLogging((dir_ / "file" / "config.json").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("mkdir " + (dir_ / "file").string(), 0), 0u) << r.error().message();
}

TEST_F(LogTest, SetupFailsWhenTheFileCannotBeOpened) {
  fs::create_directories(dir_ / "logs" / "agent.log");  // a folder where the file should be
  Result<> r = setupLogging((dir_ / "config.json").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("agent.log"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace vortlin
