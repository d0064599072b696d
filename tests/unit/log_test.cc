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

struct SafeCase {
  const char* name;
  std::string message;
  std::string want;
};

TEST(LogSafeMessage, ControlCharactersAreEscapedSoNoTextCanForgeALine) {
  const SafeCase cases[] = {
      {"plain", "tunnel up", "tunnel up"},
      {"one final line feed is dropped", "done\n", "done"},
      {"inner line feed", "refused: x\n2026/01/01 00:00:00 forged", "refused: x\\n2026/01/01 00:00:00 forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
      {"DEL and NUL", std::string("a\x7f\0b", 4), "a\\x7f\\x00b"},
      {"C1 control",
       "a\xc2\x9b"
       "31m",
       "a\\xc2\\x9b31m"},
      {"other UTF-8 stays", "túnel ñ €", "túnel ñ €"},
      {"a doubled final line feed keeps one, escaped", "x\n\n", "x\\n"},
  };
  for (const SafeCase& c : cases) {
    EXPECT_EQ(log::safeMessage(c.message), c.want) << c.name;
  }
}

TEST(LogSafeMessage, LongTextsAreCutAtACharacterBoundaryWithTheRestCounted) {
  // 16 MiB of refusal text full of line feeds gives one short line.
  std::string huge;
  while (huge.size() < (std::size_t{16} << 20)) huge += "refused\n2026/01/01 00:00:00 forged line\n";
  const std::string cut = log::safeMessage(huge);
  EXPECT_LE(cut.size(), log::kMaxMessageBytes);
  EXPECT_EQ(cut.find('\n'), std::string::npos);
  EXPECT_TRUE(std::regex_search(cut, std::regex(R"( \.\.\. \(\d+ more bytes\)$)"))) << cut.substr(cut.size() - 60);

  // Two-byte characters: the cut never splits one, and the count is exact.
  const std::string wide = [] {
    std::string w;
    for (int i = 0; i < 5000; ++i) w += "é";
    return w;
  }();
  const std::string cutWide = log::safeMessage(wide);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cutWide, m, std::regex(R"(^((?:é)+) \.\.\. \((\d+) more bytes\)$)"))) << cutWide;
  EXPECT_EQ(m[1].length() + std::stoul(m[2]), wide.size());
}

TEST_F(LogTest, TheFileIsRotatedBySizeAndTheFolderStaysBounded) {
  const fs::path path = dir_ / "agent.log";
  log::FileRotation rotation;
  rotation.path = path.string();
  rotation.maxBytes = 1000;
  rotation.keep = 2;
  rotation.open = [](const std::string& p) { return std::fopen(p.c_str(), "ab"); };
  std::FILE* first = std::fopen(path.c_str(), "ab");
  ASSERT_NE(first, nullptr);
  log::teeToStdoutAndFile(first, rotation);
  for (int i = 0; i < 200; ++i) log::line("rotation-line-" + std::to_string(i) + std::string(60, 'x'));
  log::resetForTesting();

  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_LE(entry.file_size(), 1000u) << entry.path();
    total += entry.file_size();
  }
  EXPECT_LE(total, 3000u);
  EXPECT_FALSE(fs::exists(dir_ / "agent.log.3"));
  // The newest line is in agent.log, the lines before it in .1 and .2, in order.
  const std::string now = readAll(path), older = readAll(dir_ / "agent.log.1"), oldest = readAll(dir_ / "agent.log.2");
  EXPECT_NE(now.find("rotation-line-199x"), std::string::npos) << now;
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(oldest.empty());
  auto lastNumber = [](const std::string& text) {
    static const std::regex number(R"(rotation-line-(\d+)x)");
    std::string last;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
      last = (*it)[1];
    }
    return std::stoi(last);
  };
  EXPECT_LT(lastNumber(oldest), lastNumber(older));
  EXPECT_LT(lastNumber(older), lastNumber(now));
}

TEST_F(LogTest, RotationStartsFromTheSizeOfAnExistingFile) {
  const fs::path path = dir_ / "agent.log";
  std::ofstream(path) << std::string(900, 'o') << "\n";
  log::FileRotation rotation;
  rotation.path = path.string();
  rotation.maxBytes = 1000;
  rotation.open = [](const std::string& p) { return std::fopen(p.c_str(), "ab"); };
  log::teeToStdoutAndFile(std::fopen(path.c_str(), "ab"), rotation);
  log::line("rotation-after-restart" + std::string(200, 'y'));
  log::resetForTesting();
  EXPECT_EQ(readAll(dir_ / "agent.log.1"), std::string(900, 'o') + "\n");
  EXPECT_NE(readAll(path).find("rotation-after-restart"), std::string::npos);
}

}  // namespace
}  // namespace vortlin
