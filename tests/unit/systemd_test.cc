/*
 * Checks the systemd integration from three sides: how command-line elements are quoted, what the
 * generated unit file says, and how state messages reach the notification socket. The quoting and
 * account checks are table-driven, each row being one test, and the unit text is searched for
 * whole lines instead of being compared in full. The account rows show that the folder of the
 * configuration path decides between a dynamic account and a writable path. The notification tests
 * bind a real Unix datagram socket before sending, because a datagram sent to an unbound address
 * is refused.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/posix/systemd.h"

namespace vortlin {
namespace {

namespace fs = std::filesystem;

struct QuoteCase {
  const char* in;
  const char* out;
};

class SystemdQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(SystemdQuoting, WritesEachElementSoSystemdReadsItBack) {
  EXPECT_EQ(systemd::quoteArgument(GetParam().in), GetParam().out);
}

// Blanks, tabs, quotes, backslashes, an empty element and a lone ";" force surrounding quotes; "%"
// and "$" do not. Those two are doubled because systemd would otherwise expand them as specifiers
// and variables, so "/100%/$HOME" becomes "/100%%/$$HOME" without quotes.
INSTANTIATE_TEST_SUITE_P(Elements, SystemdQuoting,
                         ::testing::Values(QuoteCase{"/usr/bin/vortlin-links-agent", "/usr/bin/vortlin-links-agent"},
                                           QuoteCase{"/opt/Vortlin Links/agent", "\"/opt/Vortlin Links/agent\""},
                                           QuoteCase{"", "\"\""}, QuoteCase{"/a\tb", "\"/a\\tb\""},
                                           QuoteCase{"/say \"hi\"", "\"/say \\\"hi\\\"\""},
                                           QuoteCase{"C:\\x", "\"C:\\\\x\""}, QuoteCase{"/it's", "\"/it\\'s\""},
                                           QuoteCase{"/100%/$HOME", "/100%%/$$HOME"},
                                           QuoteCase{"/a b/%i", "\"/a b/%%i\""}, QuoteCase{";", "\";\""}));

TEST(SystemdUnit, RunsTheServiceCommandWithTheConfigPath) {
  std::string text = systemd::unitText("/opt/my agent/vortlin", "/var/lib/Vortlin Links/config.json");
  // The newlines on both sides make this match a whole line, so a longer value or a commented-out
  // setting would not pass.
  EXPECT_NE(text.find("\nType=notify\n"), std::string::npos) << text;
  // Both paths contain a blank and so must be quoted separately; unquoted, systemd would split
  // each into two arguments.
  EXPECT_NE(text.find("\nExecStart=\"/opt/my agent/vortlin\" service -config \"/var/lib/Vortlin Links/config.json\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nDescription=Túnel seguro VORTLIN para Drovia y Menstel\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos) << text;
}

TEST(SystemdUnit, EveryPlaceholderIsFilledAndTheServiceComesBackAfterACrash) {
  std::string text = systemd::unitText("/usr/bin/vortlin-links-agent", "/var/lib/VortlinLinks/config.json");
  // Any "{{" left in the text means that a template placeholder was not replaced.
  EXPECT_EQ(text.find("{{"), std::string::npos) << text;
  // The empty CapabilityBoundingSet line is meaningful: assigning nothing clears the set, whereas
  // leaving the line out would keep systemd's default.
  for (const char* line : {"\nRestart=on-failure\n", "\nLimitNOFILE=65536\n", "\nNoNewPrivileges=yes\n",
                           "\nCapabilityBoundingSet=\n", "\nProtectSystem=strict\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

struct AccountCase {
  const char* label;
  const char* configPath;
  // Complete "key=value" lines that the unit must contain.
  std::vector<std::string> present;
  // Bare keys, without "=", that must not be set at all, whatever their value.
  std::vector<std::string> absent;
};

class SystemdAccount : public ::testing::TestWithParam<AccountCase> {};

// Only a folder below /var/lib can be systemd's state folder for a dynamic
// account; anything else stays root's, without capabilities.
TEST_P(SystemdAccount, FollowsTheConfigurationFolder) {
  std::string text = systemd::unitText("/usr/bin/agent", GetParam().configPath);
  for (const std::string& line : GetParam().present) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  for (const std::string& key : GetParam().absent) {
    // The "=" ends the key, so looking for StateDirectory does not also hit StateDirectoryMode.
    EXPECT_EQ(text.find("\n" + key + "="), std::string::npos) << key << "\n" << text;
  }
}

// The path is normalised before it is judged: "/var/lib/../etc" becomes "/var/etc" and loses the
// dynamic account. The comparison goes by whole folder names, so "/var/library" does not count as
// below "/var/lib". In the last row "%" is doubled but "$" is not, unlike in ExecStart, because
// systemd expands variables in command lines and not in path settings.
INSTANTIATE_TEST_SUITE_P(
    Folders, SystemdAccount,
    ::testing::Values(
        AccountCase{"Default",
                    "/var/lib/VortlinLinks/config.json",
                    {"DynamicUser=yes", "StateDirectory=VortlinLinks", "StateDirectoryMode=0700"},
                    {"ReadWritePaths"}},
        AccountCase{"Nested", "/var/lib/a/b/config.json", {"DynamicUser=yes", "StateDirectory=a/b"}, {}},
        AccountCase{"Blank", "/var/lib/Vortlin Links/config.json", {"StateDirectory=\"Vortlin Links\""}, {}},
        AccountCase{"DotsResolved", "/var/lib/x/../VortlinLinks/./config.json", {"StateDirectory=VortlinLinks"}, {}},
        AccountCase{"VarLibItself", "/var/lib/config.json", {"ReadWritePaths=/var/lib"}, {"DynamicUser"}},
        AccountCase{"SimilarPrefix",
                    "/var/library/x/config.json",
                    {"ReadWritePaths=/var/library/x"},
                    {"DynamicUser", "StateDirectory"}},
        AccountCase{"LeavesVarLib", "/var/lib/../etc/config.json", {"ReadWritePaths=/var/etc"}, {"DynamicUser"}},
        AccountCase{"Elsewhere",
                    "/srv/100%/$x y/config.json",
                    {"ReadWritePaths=\"/srv/100%%/$x y\""},
                    {"DynamicUser", "StateDirectory"}}),
    [](const ::testing::TestParamInfo<AccountCase>& info) { return std::string(info.param.label); });

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vortlin-systemd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Receives one datagram on a Unix socket bound to `addr`.
class NotifyListener {
 public:
  // A constructor cannot use gtest's fatal assertions, so the outcome is kept in bound_ for the
  // test to assert. The caller passes the address length because it is part of an abstract
  // socket's name.
  NotifyListener(const sockaddr_un& addr, socklen_t len) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    timeval tv{30, 0};  // upper bound only; the datagram is already queued when read
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::string receive() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // The marker keeps a failed or timed-out read distinct from an empty datagram, which would
    // give an empty string.
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

using SystemdNotify = TempDir;

TEST_F(SystemdNotify, SendsStateToAPathSocket) {
  std::string path = (dir_ / "notify").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte copies the terminating zero. The temporary folder's name is short, so the path
  // fits in sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  NotifyListener listener(addr, sizeof addr);
  ASSERT_TRUE(listener.bound());
  ASSERT_TRUE(systemd::notify(path, "READY=1"));
  EXPECT_EQ(listener.receive(), "READY=1");
}

TEST_F(SystemdNotify, SendsStateToAnAbstractSocket) {
  // Abstract names have no folder to keep them apart, so the process id and the unique temporary
  // folder name prevent clashes between parallel runs.
  std::string name = "@vortlin-test-" + std::to_string(::getpid()) + dir_.filename().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The "@" stands for a leading zero byte. The address was zeroed, so copying from the second
  // character on leaves that byte in place.
  std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
  // The length ends exactly at the name's last character, with "@" counted for the zero byte.
  // Passing sizeof addr would make the trailing zeros part of the name, and the socket would then
  // have a different address.
  NotifyListener listener(addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
  ASSERT_TRUE(listener.bound());
  ASSERT_TRUE(systemd::notify(name, "STOPPING=1"));
  EXPECT_EQ(listener.receive(), "STOPPING=1");
}

TEST_F(SystemdNotify, MissingSocketIsAnError) {
  // The folder exists but nothing is bound at this path; the next line shows that an empty socket
  // name also returns false.
  EXPECT_FALSE(systemd::notify((dir_ / "nobody").string(), "READY=1"));
  EXPECT_FALSE(systemd::notify("", "READY=1"));
}

}  // namespace
}  // namespace vortlin
