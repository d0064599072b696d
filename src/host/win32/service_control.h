// The Windows service's identity and the management commands that talk to
// the service control manager (install, uninstall, start, stop). Each call
// connects, acts and closes its handles; no state survives between calls.
// Safe from any thread, though the commands run alone in their process.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortlin::win32 {

// The fixed identity of the service.
struct ServiceIdentity {
  const wchar_t* name;
  const wchar_t* displayName;
  const wchar_t* description;
  DWORD type;          // own process
  DWORD startType;     // automatic
  DWORD errorControl;  // ignore
};
extern const ServiceIdentity agentService;

// One command-line element written so that CommandLineToArgvW reads it back
// unchanged: quoted when it holds a blank or a tab, an inner double quote
// preceded by a backslash, backslashes before a double quote (inner or the
// closing one) doubled, "" for an empty element.
std::wstring quoteArgument(std::wstring_view arg);
// The quoted elements joined by single blanks.
std::wstring joinCommandLine(const std::vector<std::wstring>& args);

// What the service control manager runs: <exe> service -config <configPath>.
std::wstring serviceCommandLine(const std::wstring& exePath, const std::wstring& configPath);

// How the service control manager brings the service back after a failure:
// restarted after restartDelayMs, restartCount times, the failure count
// forgotten after resetPeriodSeconds without a failure. The Windows
// installer (packaging/windows) sets the same figures.
struct RestartPolicy {
  DWORD restartDelayMs;
  DWORD restartCount;
  DWORD resetPeriodSeconds;
};
extern const RestartPolicy agentRestartPolicy;

// Gives `service` (opened with SERVICE_CHANGE_CONFIG and SERVICE_START) the
// failure actions of agentRestartPolicy, and marks a stop with a non-zero
// exit code as a failure too, so that a run routine that ends by itself is
// restarted like a crash. A system that does not know that mark (it refuses
// the level, as Wine does) keeps the failure actions alone: the result is
// then a warning for the operator, in Spanish; an empty text when the whole
// policy is set. Any other refusal is an error.
Result<std::string> setRestartPolicy(SC_HANDLE service);

// Registers the service for the running executable after loading (or
// creating) the configuration at configPath, which is registered unchanged,
// with its description and restart policy. Fails with "el servicio ya
// existe" when the service is there already. When the description or the
// restart policy cannot be set, the new service is deleted again. The result
// is setRestartPolicy's warning (empty when there is none).
Result<std::string> installService(const std::string& configPath);

// Deletes the service; a running service goes once it has stopped.
Result<> uninstallService();

// The service's settings as the service control manager holds them, one
// per line, for a support bundle: command line, start type, account,
// description, failure actions, and the state it is in.
Result<std::string> describeService();

// Starts the service (no arguments) or sends it the stop control; does not
// wait for the new state.
Result<> controlService(bool start);

}  // namespace vortlin::win32
