#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

// Other tests' tasks may log at the same time; these checks look only at the
// lines written here.
std::vector<std::string> linesEndingWith(const std::string& text, const std::string& token) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.size() >= token.size() && l.compare(l.size() - token.size(), token.size(), token) == 0) out.push_back(l);
  }
  return out;
}

TEST_F(LogTest, LinesCarryDateAndTimeAndExactlyOneLineFeed) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  log::resetForTesting(sink);
  log::line("log-test-first");
  log::line("log-test-second\n");
  log::line("");
  log::resetForTesting();  // before closing: no line may reach a closed sink
  std::rewind(sink);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) text.append(buf, n);
  std::fclose(sink);

  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << "no doubled line feed: " << text;
  for (const char* token : {"log-test-first", "log-test-second"}) {
    auto lines = linesEndingWith(text, token);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kPrefix + token))) << lines[0];
  }
  EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)" + kPrefix + "\n"))) << "an empty message is a bare prefix";
}

TEST_F(LogTest, SetupCreatesTheLogFolderBesideTheConfigurationAndAppends) {
  fs::path config = dir_ / "Vortlin Links" / "config.json";
  fs::create_directories(config.parent_path());
  ASSERT_TRUE(setupLogging(config.string()));
  log::line("log-test-one");
  log::resetForTesting();

  fs::path logs = config.parent_path() / "logs";
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((logs / "agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A second set-up (another process start) appends to what is there.
  ASSERT_TRUE(setupLogging(config.string()));
  log::line("log-test-two");
  log::resetForTesting();
  std::string text = readAll(logs / "agent.log");
  std::size_t one = text.find("log-test-one\n"), two = text.find("log-test-two\n");
  ASSERT_NE(one, std::string::npos) << text;
  ASSERT_NE(two, std::string::npos) << text;
  EXPECT_LT(one, two);
  EXPECT_TRUE(std::regex_match(linesEndingWith(text, "log-test-two").at(0), std::regex(kPrefix + "log-test-two")));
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
