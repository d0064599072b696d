// The service on Linux: a systemd unit (Type=notify) that runs
// "<executable> service -config <path>", managed through systemctl, and the
// readiness protocol over NOTIFY_SOCKET. The unit folder and the systemctl
// program can be redirected with the environment variables
// VORTLIN_SYSTEMD_UNIT_DIR and VORTLIN_SYSTEMCTL (tests, packaging roots).
// Functions are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortlin::systemd {

inline constexpr std::string_view unitName = "VortlinLinksAgent.service";
inline constexpr std::string_view description = "Túnel seguro VORTLIN para Drovia y Menstel";

// One element of an ExecStart= command line, written so that systemd reads
// it back unchanged: "%" and "$" are doubled (no specifier or variable
// expansion); an element that is empty or holds white space, a quote or a
// backslash is enclosed in double quotes with C-style escapes.
std::string quoteArgument(std::string_view arg);

// The unit file's text.
std::string unitText(const std::string& executable, const std::string& configPath);

// $VORTLIN_SYSTEMD_UNIT_DIR, else /etc/systemd/system.
std::string unitDir();
// unitDir() + "/" + unitName.
std::string unitPath();

// Loads or creates the configuration, refuses an existing unit ("el servicio
// ya existe"), writes the unit, reloads systemd and enables the unit. When
// reloading or enabling fails, the unit file is removed again.
Result<> installService(const std::string& configPath);
// Disables the unit, removes its file and reloads systemd. A running service
// is not stopped.
Result<> uninstallService();
// Asks systemd to start or stop the service, without waiting for it.
Result<> controlService(bool start);

// Sends one datagram `state` (e.g. "READY=1") to the notify socket at
// `socketPath` ("@..." names an abstract socket).
Result<> notify(const std::string& socketPath, std::string_view state);

}  // namespace vortlin::systemd
