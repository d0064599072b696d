// What a support bundle holds on this machine, gathered for
// diagnose/support_bundle.h: the diagnosis, the running agent's status,
// metrics and recent requests (fetched from its admin address, without any
// credential), the configuration without the token, the last 2,000 log
// lines, the versions, the operating system and the service definition.
// Runs on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "diagnose/diagnosis_report.h"
#include "diagnose/support_bundle.h"

namespace vortlin {

inline constexpr std::size_t kBundleLogLines = 2000;

// The bundle's files, in the order of the table of contents.
std::vector<BundleFile> gatherBundleFiles(const std::string& configPath, const Result<Config>& config,
                                          const DiagnosisReport& report, const std::string& adminListen);

// The secrets no file may hold: the device token (when the configuration
// could be read) and the admin key (the file admin.key beside the
// configuration, when it is there).
std::vector<std::string> bundleSecrets(const std::string& configPath, const Result<Config>& config);

// Gathers, archives and writes the bundle to `bundlePath` (replaced whole).
Result<> writeSupportBundle(const std::string& bundlePath, const std::string& configPath, const Result<Config>& config,
                            const DiagnosisReport& report, const std::string& adminListen);

}  // namespace vortlin
