/*
 * Tests the state that App holds together: the live configuration, a status table keyed by
 * subdomain, and a pending restart. Status updates enter through setStatus or setConnectionStatus
 * and are read back through snapshot. A configuration or identity change is saved to disk, becomes
 * the live configuration and asks for a restart, while a refused one must leave everything as it
 * was. Tests that save use a file in a temporary folder. The last one runs both kinds of change
 * from several threads and checks that file and memory still agree.
 */
#include "runtime/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "build_constants.h"
#include "config/config_file.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace vortlin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::configWith;

TunnelConfig tunnel(std::string name, std::string sub, std::int64_t port, bool enabled = true) {
  return TunnelConfig{std::move(name), std::move(sub), "127.0.0.1", port, enabled};
}

// Goes through the program's own writer, so comparisons cover the order of the keys and which ones
// are left out.
std::string json(const TunnelStatus& s) {
  std::string out;
  json::Writer w(out);
  writeTunnelStatus(w, s);
  return out;
}

std::string json(const Status& s) {
  std::string out;
  json::Writer w(out);
  writeStatus(w, s);
  return out;
}

// The stop is requested first so that takeRestart cannot block when nothing is pending. A waiting
// request still wins over the stop and gives true. Asking also takes the request, so a second call
// gives false unless another was made.
bool restartPending(App& app) {
  std::stop_source stopped;
  stopped.request_stop();
  return app.takeRestart(stopped.get_token());
}

// Returns a copy from one snapshot, so later updates need a new call. A subdomain without a
// configured tunnel gives nullopt, even if something was written for it.
std::optional<TunnelStatus> entry(const App& app, const std::string& sub) {
  for (const TunnelStatus& s : app.snapshot().Tunnels) {
    if (s.Subdomain == sub) return s;
  }
  return std::nullopt;
}

constexpr sys_days kDay = sys_days{year{2024} / 3 / 5};

TEST(StatusJSON, FreshEntryLeavesOutInstantAndErrors) {
  auto app = App::newApp("unused.json", configWith({tunnel("Demo", "demo", 8080)}));
  auto s = entry(*app, "demo");
  ASSERT_TRUE(s);
  // False flags are written out, while the instant and both error texts are omitted as long as
  // they are unset.
  EXPECT_EQ(json(*s), std::string(R"({"name":"Demo","subdomain":"demo","public_url":"https://demo.)") +
                          std::string(kPublicBaseDomain) +
                          R"(","local_url":"http://127.0.0.1:8080","enabled":true,"connected":false,)"
                          R"("local_reachable":false})");
}

TEST(StatusJSON, EntryAfterRegistrationAndDisconnectCarriesInstantAndError) {
  // Pins the time zone, because the expected instant below ends in "Z".
  testing::ScopedZone zone("UTC");
  auto app = App::newApp("unused.json", configWith({tunnel("Demo", "demo", 8080)}));
  // The 250 milliseconds show that the fraction loses its trailing zero: the text reads "00.25Z",
  // not "00.250Z".
  const system_clock::time_point registeredAt = kDay + 10h + 250ms;
  app->setStatus("demo", [&](TunnelStatus& s) {
    s.Connected = true;
    s.ConnectedAt = registeredAt;
    s.LastError.clear();
  });
  // Only the flag and the error change here, so the instant of the last connection remains visible
  // after the disconnect.
  app->setStatus("demo", [](TunnelStatus& s) {
    s.Connected = false;
    s.LastError = "EOF";
  });
  app->setStatus("demo", [](TunnelStatus& s) { s.LastLocalError = "connection refused <local>"; });

  const std::string want =
      std::string(R"({"version":"0.6.2","agent_id":"agent-1","name":"Planta","tunnels":[)") +
      R"({"name":"Demo","subdomain":"demo","public_url":"https://demo.)" + std::string(kPublicBaseDomain) +
      R"(","local_url":"http://127.0.0.1:8080","enabled":true,"connected":false,"local_reachable":false,)"
      R"("connected_at":"2024-03-05T10:00:00.25Z","last_error":"EOF",)"
      R"("last_local_error":"connection refused \u003clocal\u003e"}]})";
  EXPECT_EQ(json(app->snapshot()), want);
}

TEST(StatusJSON, NoTunnelsIsNull) {
  auto app = App::newApp("unused.json", configWith({}));
  // An empty tunnel list is written as null, not as [], so readers of this JSON must accept both
  // null and a list.
  EXPECT_EQ(json(app->snapshot()), R"({"version":"0.6.2","agent_id":"agent-1","name":"Planta","tunnels":null})");
}

TEST(StatusTable, TunnelsSharingASubdomainShowTheLaterTunnelAndShareUpdates) {
  TunnelConfig first = tunnel("first", "shared", 1000, false);
  TunnelConfig second = tunnel("second", "shared", 2000, true);
  // Both tunnels lead to the same table entry, and the later one sets its name, URL and enabled
  // flag. The snapshot still has one row per configured tunnel, so that entry appears twice.
  auto app = App::newApp("unused.json", configWith({first, second}));
  app->setStatus("shared", [](TunnelStatus& s) { s.Connected = true; });

  const Status st = app->snapshot();
  ASSERT_EQ(st.Tunnels.size(), 2u);
  EXPECT_EQ(st.Tunnels[0], st.Tunnels[1]);
  EXPECT_EQ(st.Tunnels[0].Name, "second");
  EXPECT_EQ(st.Tunnels[0].LocalURL, "http://127.0.0.1:2000");
  EXPECT_TRUE(st.Tunnels[0].Enabled);
  EXPECT_TRUE(st.Tunnels[0].Connected);
}

TEST(StatusTable, UpdateOfUnconfiguredSubdomainStaysUnseen) {
  auto app = App::newApp("unused.json", configWith({tunnel("Demo", "demo", 8080)}));
  // Writing to an unknown subdomain is no error, but snapshot lists configured tunnels only, so
  // the entry does not show.
  app->setStatus("ghost", [](TunnelStatus& s) { s.Connected = true; });
  const Status st = app->snapshot();
  ASSERT_EQ(st.Tunnels.size(), 1u);
  EXPECT_EQ(st.Tunnels[0].Subdomain, "demo");
  EXPECT_FALSE(st.Tunnels[0].Connected);
}

TEST(StatusTable, ConnectionUpdatesOfAnOlderGenerationAreDroppedOnceANewerOneWrote) {
  auto app = App::newApp("unused.json", configWith({tunnel("Demo", "demo", 8080)}));
  // Numbers grow with each call, so the one taken first stands for the older set of connections.
  const std::uint64_t oldGen = app->nextGeneration();
  const std::uint64_t newGen = app->nextGeneration();
  ASSERT_LT(oldGen, newGen);
  // The returned function captures by value because it runs after mark's own parameters are gone.
  auto mark = [](bool connected, std::string err) {
    return [=](TunnelStatus& s) {
      s.Connected = connected;
      s.LastError = err;
    };
  };

  // No newer generation has written yet: the old one's update lands.
  EXPECT_TRUE(app->setConnectionStatus("demo", oldGen, mark(false, "closed old")));
  EXPECT_EQ(entry(*app, "demo")->LastError, "closed old");

  EXPECT_TRUE(app->setConnectionStatus("demo", newGen, mark(true, "")));
  // False means the update was dropped. Without this rule, the late close of an old connection
  // would mark a tunnel as down that the newer generation has already connected.
  EXPECT_FALSE(app->setConnectionStatus("demo", oldGen, mark(false, "late close")));
  EXPECT_TRUE(entry(*app, "demo")->Connected);
  EXPECT_EQ(entry(*app, "demo")->LastError, "");

  // Same generation (two tunnels sharing the subdomain): every update lands.
  EXPECT_TRUE(app->setConnectionStatus("demo", newGen, mark(false, "closed new")));
  EXPECT_EQ(entry(*app, "demo")->LastError, "closed new");

  // Probe updates are not generation-bound.
  app->setStatus("demo", [](TunnelStatus& s) { s.LocalReachable = true; });
  EXPECT_TRUE(entry(*app, "demo")->LocalReachable);
}

// Each test gets its own folder, and the file in it does not exist until a change is saved.
class ConfigChange : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("config.json"); }

  std::shared_ptr<App> makeApp(std::vector<TunnelConfig> tunnels) {
    return App::newApp(path(), configWith(std::move(tunnels)));
  }

  // Reads the file through the normal loader, so what was saved must also be acceptable at the
  // next start. A load error is recorded as a failure and an empty configuration is returned,
  // because ASSERT cannot be used in a function with a result.
  Config saved() const {
    Result<Config> loaded = loadOrCreateConfig(path());
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      return Config{};
    }
    return *loaded;
  }

  testing::TempDir dir_;
};

TEST_F(ConfigChange, RenameKeepsLiveFieldsAndRequestsOneRestart) {
  auto app = makeApp({tunnel("Demo", "demo", 8080)});
  const auto at = system_clock::now();
  app->setStatus("demo", [&](TunnelStatus& s) {
    s.Connected = true;
    s.ConnectedAt = at;
    s.LocalReachable = true;
    s.LastLocalError = "old probe";
  });

  // Works on a copy; nothing changes in the app until updateConfig accepts it.
  Config change = app->config();
  change.Tunnels[0].Name = "Renamed";
  change.Tunnels[0].LocalPort = 9090;
  change.Tunnels[0].Enabled = false;
  ASSERT_TRUE(app->updateConfig(change));

  auto s = entry(*app, "demo");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "Renamed");
  EXPECT_EQ(s->LocalURL, "http://127.0.0.1:9090");
  EXPECT_FALSE(s->Enabled);
  // The subdomain stayed the same, so the entry keeps its live fields while name, URL and enabled
  // flag follow the new configuration. A tunnel can therefore show as disabled and connected at
  // once.
  EXPECT_TRUE(s->Connected);
  EXPECT_EQ(s->ConnectedAt, at);
  EXPECT_TRUE(s->LocalReachable);
  EXPECT_EQ(s->LastLocalError, "old probe");
  EXPECT_TRUE(restartPending(*app));
  // The first check took the only request, so one change leaves no second restart behind.
  EXPECT_FALSE(restartPending(*app));
}

TEST_F(ConfigChange, NewSubdomainGetsAFreshEntryAndTheOldOneIsDropped) {
  auto app = makeApp({tunnel("Demo", "demo", 8080)});
  app->setStatus("demo", [](TunnelStatus& s) {
    s.Connected = true;
    s.ConnectedAt = system_clock::now();
    s.LastError = "x";
  });

  Config change = app->config();
  // The subdomain is the table's key, so changing it amounts to replacing the tunnel even though
  // its name and port stay.
  change.Tunnels[0].Subdomain = "other";
  ASSERT_TRUE(app->updateConfig(change));
  // Built by hand with the live fields at their defaults. Comparing whole entries catches any
  // flag, instant or error carried over from "demo".
  TunnelStatus fresh;
  fresh.Name = "Demo";
  fresh.Subdomain = "other";
  fresh.PublicURL = "https://other." + std::string(kPublicBaseDomain);
  fresh.LocalURL = "http://127.0.0.1:8080";
  fresh.Enabled = true;
  EXPECT_EQ(entry(*app, "other"), fresh);

  // Back to the old subdomain: its entry was dropped by the previous rebuild.
  change.Tunnels[0].Subdomain = "demo";
  ASSERT_TRUE(app->updateConfig(change));
  EXPECT_FALSE(entry(*app, "demo")->Connected);
  EXPECT_FALSE(entry(*app, "demo")->ConnectedAt);
}

TEST_F(ConfigChange, NormalisesTunnelsAndKeepsIdentityFieldsOfTheLiveConfiguration) {
  auto app = makeApp({});
  Config change = app->config();
  change.Name = "Nuevo nombre";
  // The agent id, token, server and TLS flag given here are all ignored in favour of the live
  // values; of the fields set outside the tunnel list, only the name is taken from the change.
  change.AgentID = "intruder";
  change.Token = "";
  change.Server = "";
  change.TLS = false;
  // The subdomain is trimmed and lower-cased and the host is trimmed. "***" has no usable
  // character and becomes empty, which passes here, along with port 0, on a disabled tunnel.
  change.Tunnels = {TunnelConfig{"Web", "  Mi-App ", "  127.0.0.1\t", 3000, true},
                    TunnelConfig{"Off", "***", "", 0, false}};
  ASSERT_TRUE(app->updateConfig(change));

  Config want =
      configWith({TunnelConfig{"Web", "mi-app", "127.0.0.1", 3000, true}, TunnelConfig{"Off", "", "", 0, false}});
  want.Name = "Nuevo nombre";
  EXPECT_EQ(app->config(), want);
  EXPECT_EQ(saved(), want);
  ASSERT_TRUE(entry(*app, "mi-app"));
  // An empty subdomain is a key like any other, so the disabled tunnel has its entry too.
  ASSERT_TRUE(entry(*app, ""));
}

TEST_F(ConfigChange, NameOnlyChangeStillSavesAndRequestsRestart) {
  auto app = makeApp({tunnel("Demo", "demo", 8080)});
  Config change = app->config();
  change.Name = "Otro";
  ASSERT_TRUE(app->updateConfig(change));
  EXPECT_EQ(saved().Name, "Otro");
  // No tunnel differs, yet the change is not treated as empty: it is written and a restart is
  // requested.
  EXPECT_TRUE(restartPending(*app));
}

TEST_F(ConfigChange, FailedChangeLeavesConfigurationTableAndFileUnchanged) {
  // A regular file where the configuration's folder should be makes saving fail.
  const fs::path blocker = dir_.file("blocker");
  // The temporary stream closes at the end of the statement, so the blocking file is complete
  // before the first case runs.
  std::ofstream(blocker) << "x";
  const std::string unsavable = (blocker / "config.json").string();

  struct Case {
    const char* name;
    std::string configPath;
    // Applied to a copy of the live configuration, so each case differs from a valid one in a
    // single respect.
    std::function<void(Config&)> edit;
    std::string wantError;  // empty: any text
  };
  const Case cases[] = {
      {"invalid port", path(), [](Config& c) { c.Tunnels[0].LocalPort = 0; }, "puerto local inválido: 0"},
      {"duplicate", path(), [](Config& c) { c.Tunnels.push_back(c.Tunnels[0]); }, "subdominio duplicado: demo"},
      {"save fails", unsavable, [](Config& c) { c.Tunnels[0].Name = "Renamed"; }, ""},
      // The next start would refuse these files, so they are never saved.
      {"last tunnel removed", path(), [](Config& c) { c.Tunnels.clear(); }, "config v0.4 requiere tunnels"},
      {"no tunnel list", path(),
       [](Config& c) {
         c.Tunnels.clear();
         // Marks the list as absent rather than empty. Both are refused with the same message.
         c.TunnelsIsNull = true;
       },
       "config v0.4 requiere tunnels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = App::newApp(c.configPath, configWith({tunnel("Demo", "demo", 8080)}));
    app->setStatus("demo", [](TunnelStatus& s) { s.Connected = true; });
    const Config before = app->config();
    // The status is kept as JSON, so one comparison covers all the fields it writes, including the
    // connected flag set just above.
    const std::string statusBefore = json(app->snapshot());

    Config change = before;
    c.edit(change);
    auto result = app->updateConfig(change);
    ASSERT_FALSE(result);
    if (!c.wantError.empty()) {
      EXPECT_EQ(result.error().message(), c.wantError);
    }
    EXPECT_FALSE(result.error().message().empty());
    EXPECT_EQ(app->config(), before);
    EXPECT_EQ(json(app->snapshot()), statusBefore);
    EXPECT_FALSE(restartPending(*app));
    // Several cases share one path, so a file left by any of them would also fail those that
    // follow.
    EXPECT_FALSE(fs::exists(c.configPath));
  }
}

TEST_F(ConfigChange, IdentityChangeSavesSwapsAndRestartsWithoutRebuildingTheTable) {
  auto app = makeApp({tunnel("Demo", "demo", 8080)});
  // An entry that only survives while the table is not rebuilt.
  app->setStatus("spare", [](TunnelStatus& s) { s.LastError = "kept"; });

  ASSERT_TRUE(app->changeIdentity("planta-02", "new-token-0123456789abcdef"));
  Config want = configWith({tunnel("Demo", "demo", 8080)});
  want.AgentID = "planta-02";
  want.Token = "new-token-0123456789abcdef";
  EXPECT_EQ(app->config(), want);
  EXPECT_EQ(saved(), want);
  // The snapshot reports the new id at once, without waiting for the restart to be taken.
  EXPECT_EQ(app->snapshot().AgentID, "planta-02");
  EXPECT_TRUE(restartPending(*app));

  Config change = app->config();
  // Adding a tunnel for "spare" brings the hidden entry into view. updateConfig keeps entries
  // whose subdomain is in the new list, so "kept" can be missing only if the identity change had
  // rebuilt the table.
  change.Tunnels.push_back(tunnel("Spare", "spare", 8081));
  ASSERT_TRUE(app->updateConfig(change));
  EXPECT_EQ(entry(*app, "spare")->LastError, "kept");
}

TEST_F(ConfigChange, FailedIdentityChangeSaysWhyAndChangesNothing) {
  const fs::path blocker = dir_.file("blocker");
  std::ofstream(blocker) << "x";
  struct Case {
    const char* name;
    std::string configPath;
    std::string agentID;
    IdentityFailure want;
  };
  // The two kinds separate input that is refused from a valid identity that cannot be written to
  // disk.
  const Case cases[] = {
      {"empty agent id", path(), "", IdentityFailure::Invalid},
      {"save fails", (blocker / "config.json").string(), "planta-02", IdentityFailure::SaveFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = App::newApp(c.configPath, configWith({tunnel("Demo", "demo", 8080)}));
    const Config before = app->config();
    auto result = app->changeIdentity(c.agentID, "new-token-0123456789abcdef");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.want);
    // Only the refusal has a fixed text to compare; for a failed save the kind is enough.
    if (c.want == IdentityFailure::Invalid) {
      EXPECT_EQ(result.error().error.message(), "agent_id no configurado");
    }
    EXPECT_EQ(app->config(), before);
    EXPECT_FALSE(restartPending(*app));
    EXPECT_FALSE(fs::exists(c.configPath));
  }
}

TEST(RestartMailbox, SeveralRequestsGiveOneRestart) {
  auto app = App::newApp("unused.json", configWith({}));
  // Requests are not counted: five made before anyone takes one leave a single restart.
  for (int i = 0; i < 5; ++i) app->requestRestart();
  EXPECT_TRUE(restartPending(*app));
  EXPECT_FALSE(restartPending(*app));
}

TEST(RestartMailbox, TakeWaitsForARequestOrTheStop) {
  auto app = App::newApp("unused.json", configWith({}));
  // The request may come before or after the wait begins. Both orders must give true, so a request
  // has to be kept until it is taken.
  std::jthread requester([app] { app->requestRestart(); });
  EXPECT_TRUE(app->takeRestart(std::stop_token{}));

  // Declared before the thread that refers to it, so the thread is joined first when the test
  // ends.
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(app->takeRestart(stop.get_token()));
}

TEST_F(ConfigChange, ConcurrentChangesLeaveFileAndLiveConfigurationAgreeing) {
  auto app = makeApp({tunnel("Demo", "demo", 8080)});
  constexpr int kWriters = 3;
  constexpr int kChanges = 8;
  std::vector<std::jthread> writers;
  // Each round starts two threads, one changing name and tunnels and one changing the identity, so
  // six run against the same app.
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kChanges; ++i) {
        const std::string tag = std::to_string(w) + "-" + std::to_string(i);
        // This copy may hold an identity that another thread has replaced by the time it is
        // submitted. That does no harm because updateConfig keeps the live identity.
        Config change = app->config();
        change.Name = "name-" + tag;
        change.Tunnels = {tunnel("t-" + tag, "sub-" + tag, 8000 + w)};
        EXPECT_TRUE(app->updateConfig(change));
      }
    });
    writers.emplace_back([&, w] {
      for (int i = 0; i < kChanges; ++i) {
        EXPECT_TRUE(
            app->changeIdentity("agent-" + std::to_string(w) + "-" + std::to_string(i), "new-token-0123456789abcdef"));
      }
    });
  }
  // Destroying a jthread joins it, so every change has finished before the live configuration is
  // read.
  writers.clear();

  const Config live = app->config();
  EXPECT_EQ(saved(), live);
  // Whichever change came last overall was some writer's last one; a change
  // that swapped in a configuration read before another change (an earlier
  // tunnel list, an earlier identity) would leave an older value behind.
  const std::string last = "-" + std::to_string(kChanges - 1);
  ASSERT_EQ(live.Tunnels.size(), 1u);
  // Each writer counts from 0 to 7, so the surviving name must end in "-7", whichever writer came
  // last. The agent id is checked the same way, since its writers run separately.
  EXPECT_TRUE(live.Name.ends_with(last)) << live.Name;
  EXPECT_TRUE(live.AgentID.ends_with(last)) << live.AgentID;
  // The table must match the tunnel list that won, not one from an earlier change.
  EXPECT_TRUE(entry(*app, live.Tunnels[0].Subdomain));
}

}  // namespace
}  // namespace vortlin
