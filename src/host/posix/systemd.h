// The service on Linux: a systemd unit (Type=notify) that runs
// "<executable> service -config <path>", managed through systemctl (found
// through PATH like any system program), and the readiness protocol over
// NOTIFY_SOCKET. The unit comes from packaging/linux/VortlinLinksAgent.service.in,
// the same template the Debian package uses. Functions are safe to call from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortlin::systemd {

inline constexpr std::string_view kUnitName = "VortlinLinksAgent.service";
inline constexpr std::string_view kDescription = "Túnel seguro VORTLIN para Drovia y Menstel";

inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kStateRoot = "/var/lib";

// One element of an ExecStart= command line, written so that systemd reads
// it back unchanged: "%" and "$" are doubled (no specifier or variable
// expansion); an element that is empty or holds white space, a quote or a
// backslash is enclosed in double quotes with C-style escapes. With
// `variables` false "$" stays single, for settings that expand no variables
// (paths).
std::string quoteArgument(std::string_view arg, bool variables = true);

// The unit file's text for an absolute `configPath`. A configuration folder
// below /var/lib becomes the unit's StateDirectory= and the agent runs under
// a dynamic unprivileged account that owns it; any other folder cannot be
// handed to such an account, so the agent then runs as root without any
// capability, with only that folder writable.
std::string unitText(const std::string& executable, const std::string& configPath);

// kUnitDir + "/" + kUnitName.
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

// The unit as systemd reads it, for a support bundle: the unit file that
// takes effect (the administrator's in /etc before the runtime's and the
// package's) and every drop-in beside any of them, each after a "# <path>"
// line, the way `systemctl cat` shows them. Fails when no unit file exists.
Result<std::string> unitDefinition();

// Sends one datagram `state` (e.g. "READY=1") to the notify socket at
// `socketPath` ("@..." names an abstract socket).
Result<> notify(const std::string& socketPath, std::string_view state);

}  // namespace vortlin::systemd
