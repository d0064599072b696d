// Admin API bodies: arbitrary POST bodies for /api/config and /api/identity,
// given to the handlers the admin server calls, over one App whose
// configuration file lies in a private temporary folder. Every reply is one
// JSON object with "ok" or "error" and a fitting status; after every request
// the file on disk decodes to the live configuration (a failed change leaves
// both as they were), and no reply carries the device token.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "admin/handlers.h"
#include "admin/http_message.h"
#include "config/config_file.h"
#include "config/config_json.h"
#include "fuzz_check.h"
#include "json/reader.h"
#include "runtime/app.h"

namespace {

constexpr std::string_view kToken = "fuzz-device-token-0123456789abcdef";

struct Fixture {
  std::string dir;
  std::string path;
  std::shared_ptr<vortlin::App> app;

  Fixture() {
    // A memory file system when there is one: every input writes the file.
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "vortlin-admin-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    dir = tmpl;
    path = dir + "/config.json";
    reset();
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // A fresh App and file for each input keeps runs independent.
  void reset() {
    vortlin::Config cfg = vortlin::defaultConfig();
    cfg.Token = std::string(kToken);
    FUZZ_CHECK(vortlin::saveConfig(path, cfg).has_value());
    app = vortlin::App::newApp(path, cfg);
  }

  static Fixture& instance() {
    static Fixture f;
    return f;
  }
};

void checkReply(const vortlin::admin::HttpResponse& res, const vortlin::Config& live) {
  auto value = vortlin::json::parse(res.body);
  FUZZ_CHECK(value.has_value());
  FUZZ_CHECK(value->kind == vortlin::json::Kind::Object);
  FUZZ_CHECK(value->members.size() == 1);
  const std::string& key = value->members.front().key;
  if (res.status == 200) {
    FUZZ_CHECK(key == "ok");
  } else {
    FUZZ_CHECK(res.status == 400 || res.status == 500);
    FUZZ_CHECK(key == "error");
  }
  FUZZ_CHECK(res.body.find(kToken) == std::string::npos);
  if (live.Token.size() >= 8) FUZZ_CHECK(res.body.find(live.Token) == std::string::npos);
}

// The file holds every key, so decoding it over the defaults (as a load
// does, short of refusing an empty list) gives exactly what it holds.
void checkFileMatchesLive(const Fixture& f) {
  std::ifstream in(f.path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = vortlin::json::parse(text);
  FUZZ_CHECK(value.has_value());
  vortlin::Config onDisk = vortlin::defaultConfig();
  FUZZ_CHECK(vortlin::decodeConfig(*value, onDisk).has_value());
  FUZZ_CHECK(onDisk == f.app->config());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = Fixture::instance();
  f.reset();
  const bool identity = data[0] & 1;
  vortlin::admin::HttpRequest req;
  req.method = "POST";
  req.target = identity ? "/api/identity" : "/api/config";
  req.path = req.target;
  req.host = "127.0.0.1:7075";
  req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

  const vortlin::Config before = f.app->config();
  vortlin::admin::HttpResponse res;
  if (identity) {
    vortlin::admin::identityHandler(*f.app, res, req);
  } else {
    vortlin::admin::configHandler(*f.app, res, req);
  }
  const vortlin::Config after = f.app->config();
  checkReply(res, before);
  if (res.status != 200) FUZZ_CHECK(after == before);
  checkFileMatchesLive(f);
  return 0;
}
