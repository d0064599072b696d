/*
 * Checks the configuration file from its default path through decoding and encoding to loading and
 * saving on a real file system. Pure tests come first: they decode text over the default record
 * and compare the encoder's output byte for byte. The load and save tests then work in a fresh
 * temporary folder each, and look at contents, permission bits and leftover entries as well as the
 * result. Helpers that change the umask or the file size limit act on the whole process and undo
 * it in their destructors, so their scopes decide which calls are affected.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "base/log.h"
#include "build_constants.h"
#include "config/config_json.h"
#include "json/reader.h"
#include "support/temp_dir.h"

namespace vortlin {
namespace {

using testing::permissions;
using testing::readFile;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  // mkdtemp writes the final name over the X characters, so the pattern has to be a modifiable
  // string. An empty TMPDIR counts as unset.
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vortlin-config-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Binary mode and truncation make the file hold exactly these bytes, which the comparisons rely
// on. The stream closes on return, so the content is already visible to the next reader.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names starting with a dot are kept, apart from the two folder links, so a temporary file left
// behind by a save would show up. A folder that cannot be opened gives an empty set, the same as
// an empty folder.
std::set<std::string> folderEntries(const std::string& path) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
  }
  return names;
}

// Sets the process's umask for one test, so permission bits are predictable.
class ScopedUmask {
 public:
  // umask returns the previous mask while setting the new one, so a single call both saves and
  // replaces it.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Makes every write past `bytes` into a file fail (EFBIG), as a full disk would.
class ScopedFileSizeLimit {
 public:
  // By default SIGXFSZ ends the process, so it is ignored before the limit is lowered; only then
  // does the write return an error that the code under test can handle. Only the soft limit
  // changes, which lets an unprivileged process raise it again.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // The limit is lifted before the signal handler returns, so no write can meet the limit while
  // the signal would be fatal.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

// @GW@ marks the two places where the build's gateway host belongs. The text has no newline after
// the closing brace, and the encoder must not add one either.
const char kDefaultFile[] =
    "{\n"
    "  \"name\": \"VORTLIN - Desarrollo\",\n"
    "  \"agent_id\": \"vortlin-dev-01\",\n"
    "  \"server\": \"@GW@:7001\",\n"
    "  \"server_name\": \"@GW@\",\n"
    "  \"token\": \"\",\n"
    "  \"admin_listen\": \"127.0.0.1:7075\",\n"
    "  \"tls\": true,\n"
    "  \"tunnels\": [\n"
    "    {\n"
    "      \"name\": \"Servicio principal\",\n"
    "      \"subdomain\": \"vortlin-dev\",\n"
    "      \"local_host\": \"127.0.0.1\",\n"
    "      \"local_port\": 8080,\n"
    "      \"enabled\": true\n"
    "    }\n"
    "  ]\n"
    "}";

// Each pass replaces the first marker still present, until none is left. The search starts from
// the beginning each time, so the loop ends only if the host itself does not contain the marker.
std::string expectedDefaultFile() {
  std::string text = kDefaultFile;
  for (std::size_t at = text.find("@GW@"); at != std::string::npos; at = text.find("@GW@")) {
    text.replace(at, 4, kDefaultGatewayHost);
  }
  return text;
}

// An empty variable selects the platform's own folder. Otherwise the path is cleaned before the
// file name is added: on Windows D:/Data//x becomes D:\Data\x, yet the two leading backslashes of
// a network share stay. Elsewhere /srv/./a/../data becomes /srv/data, and a relative path stays
// relative.
TEST(DefaultConfigPath, FollowsProgramDataAndThePlatformRules) {
  struct Case {
    std::string_view programData;
    bool windows;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", true, "C:\\ProgramData\\VortlinLinks\\config.json"},
      {"C:\\ProgramData", true, "C:\\ProgramData\\VortlinLinks\\config.json"},
      {"D:\\Data\\", true, "D:\\Data\\VortlinLinks\\config.json"},
      {"D:/Data//x", true, "D:\\Data\\x\\VortlinLinks\\config.json"},
      {"\\\\server\\share\\pd", true, "\\\\server\\share\\pd\\VortlinLinks\\config.json"},
      {"", false, "/var/lib/VortlinLinks/config.json"},
      {"/srv/data", false, "/srv/data/VortlinLinks/config.json"},
      {"/srv//data/", false, "/srv/data/VortlinLinks/config.json"},
      {"/srv/./a/../data", false, "/srv/data/VortlinLinks/config.json"},
      {"relative", false, "relative/VortlinLinks/config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.programData) + (c.windows ? " (windows)" : " (posix)"));
    EXPECT_EQ(defaultConfigPathFor(c.programData, c.windows), c.expected);
  }
}

TEST(DefaultConfigPath, ReadsTheEnvironment) {
  const char* old = std::getenv("ProgramData");
  // The value is copied because the calls to setenv below may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("ProgramData", "/opt/pd", 1);
  const std::string set = defaultConfigPath();
  ::setenv("ProgramData", "", 1);
  const std::string empty = defaultConfigPath();
  ::unsetenv("ProgramData");
  const std::string unset = defaultConfigPath();
  // The environment is restored before the first expectation. If the variable was absent at the
  // start, the unsetenv above has already left it that way.
  if (saved) ::setenv("ProgramData", saved->c_str(), 1);

  EXPECT_EQ(set, "/opt/pd/VortlinLinks/config.json");
  EXPECT_EQ(empty, "/var/lib/VortlinLinks/config.json");
  EXPECT_EQ(unset, "/var/lib/VortlinLinks/config.json");
}

TEST(DefaultConfig, HoldsTheDefaultsAndAFreshTunnelListEachTime) {
  Config a = defaultConfig();
  EXPECT_EQ(a.Name, "VORTLIN - Desarrollo");
  EXPECT_EQ(a.AgentID, "vortlin-dev-01");
  EXPECT_EQ(a.Server, std::string(kDefaultGatewayHost) + ":7001");
  EXPECT_EQ(a.ServerName, std::string(kDefaultGatewayHost));
  EXPECT_EQ(a.Token, "");
  EXPECT_EQ(a.AdminListen, "127.0.0.1:7075");
  EXPECT_TRUE(a.TLS);
  EXPECT_FALSE(a.TunnelsIsNull);
  ASSERT_EQ(a.Tunnels.size(), 1u);
  EXPECT_EQ(a.Tunnels[0], (TunnelConfig{.Name = "Servicio principal",
                                        .Subdomain = "vortlin-dev",
                                        .LocalHost = "127.0.0.1",
                                        .LocalPort = 8080,
                                        .Enabled = true}));
  // The first record is edited and lengthened before the second is made; if the two shared a list,
  // the change would show in the second.
  a.Tunnels[0].Name = "changed";
  a.Tunnels.push_back({});
  Config b = defaultConfig();
  ASSERT_EQ(b.Tunnels.size(), 1u);
  EXPECT_EQ(b.Tunnels[0].Name, "Servicio principal");
}

TEST(ConfigFileForm, DefaultConfigurationByteForByte) {
  EXPECT_EQ(encodeConfigFile(defaultConfig()), expectedDefaultFile());
}

TEST(ConfigFileForm, EmptyListNullListAndEscapes) {
  Config c = defaultConfig();
  c.Name = "<b>&\xE2\x80\xA8\xC3\xB1\xFF";
  c.Token = "t\"\\\n";
  c.TLS = false;
  c.Tunnels.clear();
  EXPECT_EQ(encodeConfigFile(c),
            "{\n"
            "  \"name\": \"\\u003cb\\u003e\\u0026\\u2028\xC3\xB1\\ufffd\",\n"
            "  \"agent_id\": \"vortlin-dev-01\",\n"
            "  \"server\": \"" +
                c.Server +
                "\",\n"
                "  \"server_name\": \"" +
                c.ServerName +
                "\",\n"
                "  \"token\": \"t\\\"\\\\\\n\",\n"
                "  \"admin_listen\": \"127.0.0.1:7075\",\n"
                "  \"tls\": false,\n"
                "  \"tunnels\": []\n"
                "}");
  // The list was already empty, so the flag alone turns [] into null in the output.
  c.TunnelsIsNull = true;
  const std::string nullList = encodeConfigFile(c);
  EXPECT_NE(nullList.find("\n  \"tunnels\": null\n}"), std::string::npos) << nullList;
}

TEST(ConfigFileForm, TwoTunnelsInRecordOrder) {
  Config c = defaultConfig();
  // A port of -1 and a URL as host are written as they stand; the encoder does not judge the
  // values it is given.
  c.Tunnels.push_back({.Name = "b", .Subdomain = "s2", .LocalHost = "http://x/", .LocalPort = -1, .Enabled = false});
  const std::string text = encodeConfigFile(c);
  EXPECT_NE(text.find("      \"enabled\": true\n"
                      "    },\n"
                      "    {\n"
                      "      \"name\": \"b\",\n"
                      "      \"subdomain\": \"s2\",\n"
                      "      \"local_host\": \"http://x/\",\n"
                      "      \"local_port\": -1,\n"
                      "      \"enabled\": false\n"
                      "    }\n"
                      "  ]\n"
                      "}"),
            std::string::npos)
      << text;
}

TunnelConfig withSubdomain(std::string subdomain) {
  TunnelConfig t;
  t.Subdomain = std::move(subdomain);
  return t;
}

TunnelConfig named(std::string name, std::int64_t port) {
  TunnelConfig t;
  t.Name = std::move(name);
  t.LocalPort = port;
  return t;
}

// Decoding over the defaults, as loading does, without files.
Result<Config> decodeOverDefaults(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  // Decoding changes this record in place, so a field that the text does not mention keeps its
  // default.
  Config c = defaultConfig();
  if (auto r = decodeConfig(*value, c); !r) return fail(r.error());
  return c;
}

TEST(ConfigDecode, FillsOnlyWhatTheDocumentSays) {
  const Config defaults = defaultConfig();
  struct Case {
    std::string_view name;
    std::string_view text;
    Config expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty object", "{}", defaults});
  cases.push_back({"top-level null", "null", defaults});
  {
    Config c = defaults;
    c.Token = "tok";
    cases.push_back({"token only", R"({"token":"tok"})", c});
  }
  {
    Config c = defaults;
    c.AgentID = "A";
    c.Server = "s:1";
    c.TLS = false;
    cases.push_back(
        {"keys without regard to case", R"({"Agent_ID":"A","SERVER":"s:1","Tls":false,"unknown":[1,{}]})", c});
  }
  {
    Config c = defaults;
    // The three members set the same field one after the other, in the order first, second, exact,
    // so the value of the last one remains.
    c.AgentID = "exact";
    cases.push_back({"folded and exact keys both apply, in document order",
                     R"({"agent_id":"first","AGENT_ID":"second","agent_id":"exact"})", c});
  }
  // A null list entry also leaves what is beneath it alone: entry 0 falls on the default tunnel,
  // which survives unchanged.
  cases.push_back({"null members keep their fields", R"({"name":null,"tls":null,"tunnels":[null]})", defaults});
  {
    // The default list holds one tunnel, so entry 0 changes only its subdomain and keeps the name,
    // host, port 8080 and enabled flag. Entry 1 has nothing beneath it and starts from an empty
    // tunnel.
    Config c = defaults;
    c.Tunnels[0].Subdomain = "one";
    c.Tunnels.push_back(withSubdomain("two"));
    cases.push_back({"first entry over the default tunnel, later ones over empty ones",
                     R"({"tunnels":[{"subdomain":"one"},{"subdomain":"two"}]})", c});
  }
  {
    Config c = defaults;
    c.Tunnels.push_back(TunnelConfig{});
    cases.push_back({"null later entry is an empty tunnel", R"({"tunnels":[{},null]})", c});
  }
  {
    Config c = defaults;
    c.Tunnels[0].LocalPort = INT64_MAX;
    c.Tunnels[0].Enabled = false;
    cases.push_back({"int64 limit and the tunnel's keys folded",
                     R"({"tunnels":[{"LOCAL_PORT":9223372036854775807,"Enabled":false}]})", c});
  }
  {
    // Decoding accepts a null or empty list and tells the two apart; it is loading from a file
    // that refuses both.
    Config c = defaults;
    c.Tunnels.clear();
    c.TunnelsIsNull = true;
    cases.push_back({"null list", R"({"tunnels":null})", c});
  }
  {
    Config c = defaults;
    c.Tunnels.clear();
    cases.push_back({"empty list", R"({"tunnels":[]})", c});
  }
  {
    Config c = defaults;
    c.Name = "b";
    cases.push_back({"duplicates applied in order", R"({"name":"a","name":"b"})", c});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = decodeOverDefaults(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
}

// The port must be written as an integer: 1.0 and 1e2 are refused although their values are whole.
// The two longest numbers lie one step outside the int64 range on either side, so they must fail
// instead of wrapping round.
TEST(ConfigDecode, RefusesValuesOfTheWrongKind) {
  const std::string_view cases[] = {
      "[]",
      "\"config\"",
      "5",
      R"({"name":5})",
      R"({"token":{}})",
      R"({"tls":1})",
      R"({"tls":"true"})",
      R"({"tunnels":{}})",
      R"({"tunnels":"x"})",
      R"({"tunnels":[5]})",
      R"({"tunnels":[[]]})",
      R"({"tunnels":[{"local_port":"8080"}]})",
      R"({"tunnels":[{"local_port":1.0}]})",
      R"({"tunnels":[{"local_port":1e2}]})",
      R"({"tunnels":[{"local_port":9223372036854775808}]})",
      R"({"tunnels":[{"local_port":-9223372036854775809}]})",
      R"({"tunnels":[{"enabled":"yes"}]})",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(std::string(text));
    auto got = decodeOverDefaults(text);
    ASSERT_FALSE(got.has_value());
    // rfind with position 0 can match only at the start, so this checks for a prefix without
    // searching the rest of the message.
    EXPECT_EQ(got.error().message().rfind("json: cannot unmarshal ", 0), 0u) << got.error().message();
  }
}

TEST(ConfigDecode, TunnelListEndsWithTheArraysLength) {
  std::vector<TunnelConfig> list = {named("a", 1), named("b", 2), named("c", 3)};
  // This starts as true so that the test sees the decoder clear it for an array that is present.
  bool isNull = true;
  auto v = json::parse(R"([{"name":"x"},{}])");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(decodeTunnelList(*v, list, isNull).has_value());
  EXPECT_FALSE(isNull);
  ASSERT_EQ(list.size(), 2u);
  // Entry 0 takes the name x over the old record and keeps port 1, the empty object leaves b as it
  // was, and c is dropped because the array has only two elements.
  EXPECT_EQ(list[0], (named("x", 1)));
  EXPECT_EQ(list[1], (named("b", 2)));
}

TEST(ConfigDecode, WrittenFormReadsBackAsTheSameRecord) {
  Config c = defaultConfig();
  c.Name = "Caf\xC3\xA9 <&> \xE2\x80\xA9";
  c.Token = "\"quoted\"\\";
  c.Tunnels.push_back({.Name = "n", .Subdomain = "s", .LocalHost = "h", .LocalPort = INT64_MIN, .Enabled = false});
  auto back = decodeOverDefaults(encodeConfigFile(c));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(ConfigFileForm, FingerprintWrittenAfterEnabledOnlyWhenSet) {
  Config c = defaultConfig();
  c.Tunnels.push_back({.Name = "cam",
                       .Subdomain = "cam",
                       .LocalHost = "https://10.0.0.9",
                       .LocalPort = 0,
                       .Enabled = true,
                       .LocalTLSFingerprint = "ab:CD"});
  const std::string text = encodeConfigFile(c);
  EXPECT_NE(text.find("      \"enabled\": true,\n"
                      "      \"local_tls_fingerprint\": \"ab:CD\"\n"
                      "    }\n"),
            std::string::npos)
      << text;
  // The first and last occurrence coincide, so the key appears once: the default tunnel, which has
  // no fingerprint, must not write it.
  EXPECT_EQ(text.find("local_tls_fingerprint"), text.rfind("local_tls_fingerprint")) << text;
  auto back = decodeOverDefaults(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(ConfigFileForm, FileWithoutFingerprintKeepsItsExactForm) {
  // A file written before the fingerprint existed, read and written again.
  Config c = defaultConfig();
  c.Tunnels.push_back({.Name = "b", .Subdomain = "s2", .LocalHost = "http://x/", .LocalPort = -1, .Enabled = false});
  const std::string original = encodeConfigFile(c);
  ASSERT_EQ(original.find("local_tls_fingerprint"), std::string::npos) << original;
  auto back = decodeOverDefaults(original);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(encodeConfigFile(*back), original);
  // An explicit empty value reads as unset and is dropped on the next write.
  std::string withEmpty = original;
  const std::string last = "\"enabled\": false\n";
  // Only the added tunnel is disabled, so this match is its last member. The replacement adds the
  // comma that the extra member needs to keep the text valid JSON.
  withEmpty.replace(withEmpty.rfind(last), last.size(), "\"enabled\": false,\n      \"local_tls_fingerprint\": \"\"\n");
  auto fromEmpty = decodeOverDefaults(withEmpty);
  ASSERT_TRUE(fromEmpty.has_value()) << fromEmpty.error().message();
  EXPECT_EQ(encodeConfigFile(*fromEmpty), original);
}

// Two folder levels are missing, and both must be created with mode 0750. A umask of 022 removes
// no bit from 0750 or 0600, so the modes seen are exact. The single folder entry shows that no
// temporary file stays behind.
TEST(LoadConfig, CreatesTheFolderAndTheDefaultFileWhenMissing) {
  ScopedUmask mask(022);
  TempFolder tmp;
  const std::string folder = tmp / "a/b";
  const std::string path = folder + "/config.json";
  Result<Config> loaded = loadOrCreateConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, defaultConfig());
  EXPECT_EQ(readFile(path), expectedDefaultFile());
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(permissions(tmp / "a"), 0750u);
  EXPECT_EQ(permissions(folder), 0750u);
  EXPECT_EQ(folderEntries(folder), std::set<std::string>{"config.json"});
}

TEST(LoadConfig, GivesNoRecordButTheSaveErrorWhenCreatingFails) {
  TempFolder tmp;
  // The folder is a link to nowhere: the read finds nothing, mkdir cannot make it.
  ASSERT_EQ(::symlink((tmp / "missing/target").c_str(), (tmp / "dangling").c_str()), 0);
  // The missing link target makes this look like a first start, so loading tries to create the
  // file; the error must come from that attempt, not from the read.
  Result<Config> loaded = loadOrCreateConfig(tmp / "dangling/config.json");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().message().find("mkdir"), std::string::npos) << loaded.error().message();
}

TEST(LoadConfig, GivesNoRecordButTheWriteErrorWhenTheDiskIsFull) {
  TempFolder tmp;
  // The lambda ends the limit before any assertion runs, so the test's own output is not cut off.
  // The default file is longer than 16 bytes, so creating it must fail, and neither a partial file
  // nor a temporary one may remain.
  const Result<Config> loaded = [&] {
    ScopedFileSizeLimit limit(16);
    return loadOrCreateConfig(tmp / "config.json");
  }();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(folderEntries(tmp.path()).empty());
}

// Only a missing file may lead to creating the default one. Here the path is itself a folder, or
// passes through a plain file, and both must come back as errors that name the reason and the
// path.
TEST(LoadConfig, OtherReadErrorsGiveNoRecord) {
  TempFolder tmp;
  ASSERT_EQ(::mkdir((tmp / "config.json").c_str(), 0700), 0);
  writeFile(tmp / "file", "x");
  struct Case {
    std::string path;
    std::string_view reason;
  };
  const Case cases[] = {
      {tmp / "config.json", "is a directory"},
      {tmp / "file/config.json", "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Config> loaded = loadOrCreateConfig(c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().message().find(c.reason), std::string::npos) << loaded.error().message();
    EXPECT_NE(loaded.error().message().find(c.path), std::string::npos);
  }
  EXPECT_EQ(readFile(tmp / "file"), "x");
}

TEST(LoadConfig, DecodesTheFileOverTheDefaults) {
  TempFolder tmp;
  const std::string path = tmp / "config.json";
  // The text mixes key case, surrounding whitespace and an unknown key, and none of them may stop
  // the load. The first tunnel keeps the default fields that it does not mention.
  writeFile(path,
            "\n {\"Agent_ID\":\"dev-7\",\"token\":\"t\",\"bogus\":1,"
            "\"tunnels\":[{\"subdomain\":\"one\"},{\"subdomain\":\"two\"}]} \n");
  Result<Config> loaded = loadOrCreateConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  Config expected = defaultConfig();
  expected.AgentID = "dev-7";
  expected.Token = "t";
  expected.Tunnels[0].Subdomain = "one";
  expected.Tunnels.push_back(withSubdomain("two"));
  EXPECT_EQ(*loaded, expected);
}

TEST(LoadConfig, RefusesBadFilesWithoutReplacingThem) {
  struct Case {
    std::string_view content;
    std::string_view message;  // exact, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"", "invalid config: "},
      {"\xEF\xBB\xBF{}", "invalid config: "},
      {"{\"token\":\"x\"} {}", "invalid config: "},
      {"[]", "invalid config: "},
      {"oops", "invalid config: "},
      {"{\"tls\":1}", "invalid config: "},
      {"{\"tunnels\":[{\"local_port\":\"8080\"}]}", "invalid config: "},
      {"{\"tunnels\":[{\"local_port\":80.5}]}", "invalid config: "},
      {"{\"tunnels\":[]}", "config v0.4 requiere tunnels"},
      {"{\"tunnels\":null}", "config v0.4 requiere tunnels"},
  };
  // Each row gets its own folder, so a file replaced in one case could not affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content));
    TempFolder tmp;
    const std::string path = tmp / "config.json";
    writeFile(path, c.content);
    Result<Config> loaded = loadOrCreateConfig(path);
    ASSERT_FALSE(loaded.has_value());
    const std::string& message = loaded.error().message();
    // A message ending in a colon and a space is only a prefix: the rest must be the text of the
    // wrapped cause, so prefix and cause together give the full message. The other rows, where the
    // JSON is valid but the list has no tunnels, are compared whole.
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_GT(message.size(), c.message.size());
      ASSERT_NE(loaded.error().cause(), nullptr);
      EXPECT_EQ(std::string(c.message) + loaded.error().cause()->message(), message);
    } else {
      EXPECT_EQ(message, c.message);
    }
    // A refused file must keep its bytes, or a typing mistake would cost the user the whole
    // configuration.
    EXPECT_EQ(readFile(path), c.content);
  }
}

TEST(LoadConfig, NullFileGivesTheDefaults) {
  TempFolder tmp;
  for (std::string_view content : {"null", " {} ", "\tnull\n"}) {
    SCOPED_TRACE(std::string(content));
    writeFile(tmp / "config.json", content);
    Result<Config> loaded = loadOrCreateConfig(tmp / "config.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, defaultConfig());
    EXPECT_EQ(readFile(tmp / "config.json"), content);  // not written back
  }
}

// Saving does not check the list, so it succeeds with no tunnels at all, and the refusal comes
// only when the file is next loaded. Both spellings, null and [], give the same message.
TEST(SaveConfig, SavedEmptyOrMissingListIsRefusedByTheNextLoad) {
  TempFolder tmp;
  const std::string path = tmp / "config.json";
  Config c = defaultConfig();
  c.Tunnels.clear();
  for (bool isNull : {false, true}) {
    SCOPED_TRACE(isNull ? "null" : "empty");
    c.TunnelsIsNull = isNull;
    ASSERT_TRUE(saveConfig(path, c).has_value());
    const std::string text = readFile(path);
    EXPECT_NE(text.find(isNull ? "\"tunnels\": null\n}" : "\"tunnels\": []\n}"), std::string::npos);
    Result<Config> loaded = loadOrCreateConfig(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "config v0.4 requiere tunnels");
  }
}

TEST(SaveConfig, ReplacesTheFileAndKeepsItsPermissions) {
  ScopedUmask mask(022);
  TempFolder tmp;
  const std::string path = tmp / "config.json";
  writeFile(path, "old content");
  // Mode 0400 denies an ordinary owner writing into the file, yet the save must succeed, keep that
  // mode and leave no second file in the folder.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);

  Config c = defaultConfig();
  c.Name = "<nuevo>";
  ASSERT_TRUE(saveConfig(path, c).has_value());
  EXPECT_EQ(readFile(path), encodeConfigFile(c));
  EXPECT_TRUE(readFile(path).ends_with("}"));
  EXPECT_NE(readFile(path).find("\\u003cnuevo\\u003e"), std::string::npos);
  EXPECT_EQ(permissions(path), 0400u);
  EXPECT_EQ(folderEntries(tmp.path()), std::set<std::string>{"config.json"});

  Result<Config> loaded = loadOrCreateConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, c);
}

// The file holds the device token: a save takes away what group and others
// could do with it, and says so in the log.
TEST(SaveConfig, TightensAFileOthersCouldReadToOwnerOnly) {
  struct Case {
    mode_t before;
    mode_t after;
    const char* logged;  // the log line's text after the date, or "" for none
  };
  // The expected mode is the old one with the group and other bits removed: 0755 becomes 0700 and
  // 0644 becomes 0600. One open bit is enough for a log line, as 0604 and 0620 show, while a file
  // that was already owner-only is saved silently.
  const Case cases[] = {
      {0644, 0600, "was open to other users (mode 0644); saved owner-only (mode 0600)"},
      {0640, 0600, "was open to other users (mode 0640); saved owner-only (mode 0600)"},
      {0604, 0600, "was open to other users (mode 0604); saved owner-only (mode 0600)"},
      {0666, 0600, "was open to other users (mode 0666); saved owner-only (mode 0600)"},
      {0620, 0600, "was open to other users (mode 0620); saved owner-only (mode 0600)"},
      {0755, 0700, "was open to other users (mode 0755); saved owner-only (mode 0700)"},
      {0600, 0600, ""},
      {0400, 0400, ""},
  };
  // With no umask in force, group and other bits could be missing from the result only because the
  // save left them out.
  ScopedUmask mask(0);
  for (const Case& c : cases) {
    // The trace prints the mode in decimal, so a failure for 0644 is labelled 420.
    SCOPED_TRACE(c.before);
    TempFolder tmp;
    const std::string path = tmp / "config.json";
    writeFile(path, "{}");
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);

    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    // The log goes to the temporary file only during the save and is set back before any
    // assertion. The file is then rewound, because its position is at the end of what was logged.
    log::resetForTesting(sink);
    const bool saved = saveConfig(path, defaultConfig()).has_value();
    log::resetForTesting();
    std::rewind(sink);
    std::string logged;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) logged.append(buf, n);
    std::fclose(sink);

    ASSERT_TRUE(saved);
    EXPECT_EQ(permissions(path), c.after);
    EXPECT_EQ(readFile(path), encodeConfigFile(defaultConfig()));
    if (*c.logged == '\0') {
      EXPECT_EQ(logged, "");
    } else {
      // "2006/01/02 15:04:05 config file <path> was open ..."
      ASSERT_GT(logged.size(), 20u);
      // The date, the time and the space after each take 10 + 1 + 8 + 1 = 20 characters; they vary
      // from run to run, so the comparison starts behind them.
      EXPECT_EQ(logged.substr(20), "config file " + path + " " + c.logged + "\n");
    }
  }
}

// A umask of 0 would let a file created with wider permissions keep them, so 0600 must come from
// the save itself.
TEST(SaveConfig, NewFileGets0600InAnExistingFolder) {
  ScopedUmask mask(0);
  TempFolder tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(saveConfig(tmp / "config.json", defaultConfig()).has_value());
  EXPECT_EQ(permissions(tmp / "config.json"), 0600u);
  EXPECT_EQ(permissions(tmp.path()), 0755u);  // an existing folder is left alone
}

TEST(SaveConfig, FailedWriteLeavesTheOldFileIntact) {
  TempFolder tmp;
  const std::string path = tmp / "config.json";
  Config old = defaultConfig();
  ASSERT_TRUE(saveConfig(path, old).has_value());
  const std::string before = readFile(path);

  Config bigger = defaultConfig();
  // The default name has 20 characters, so this file is 4,076 bytes longer than the old one and
  // passes the limit set 100 bytes above the old size.
  bigger.Name = std::string(4096, 'x');
  // The result is declared outside the block so that the limit is gone before the checks read
  // files or print anything.
  Result<> saved;
  {
    ScopedFileSizeLimit limit(before.size() + 100);
    saved = saveConfig(path, bigger);
  }
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("write"), std::string::npos) << saved.error().message();
  EXPECT_EQ(readFile(path), before);
  // The failed save must also remove whatever it had begun to write beside the old file.
  EXPECT_EQ(folderEntries(tmp.path()), std::set<std::string>{"config.json"});
}

TEST(SaveConfig, ReplacesTheFileBehindALink) {
  TempFolder tmp;
  ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0700), 0);
  writeFile(tmp / "real/config.json", "{}");
  // A relative link target is resolved from the folder that holds the link, so it works whatever
  // the current directory is.
  ASSERT_EQ(::symlink("real/config.json", (tmp / "link.json").c_str()), 0);
  ASSERT_TRUE(saveConfig(tmp / "link.json", defaultConfig()).has_value());
  struct stat st {};
  // lstat describes the link itself, where stat would follow it. The link must survive and the new
  // content must land in its target; replacing the link with a plain file would leave the real one
  // out of date.
  ASSERT_EQ(::lstat((tmp / "link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(tmp / "real/config.json"), expectedDefaultFile());
}

// The refusal must also leave nothing behind, so the folder that stands in the way is still the
// only entry afterwards.
TEST(SaveConfig, RefusesAFolderInPlaceOfTheFile) {
  TempFolder tmp;
  ASSERT_EQ(::mkdir((tmp / "config.json").c_str(), 0700), 0);
  auto saved = saveConfig(tmp / "config.json", defaultConfig());
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("is a directory"), std::string::npos);
  EXPECT_EQ(folderEntries(tmp.path()), std::set<std::string>{"config.json"});
}

}  // namespace
}  // namespace vortlin
