#include "host/win32/service_control.h"

#include "config/config_file.h"
#include "host/platform.h"
#include "sys/win32/win_text.h"

namespace vortlin::win32 {

const ServiceIdentity agentService{
    L"VortlinLinksAgent",      L"VORTLIN Links Agent", L"T\u00fanel seguro VORTLIN para Drovia y Menstel",
    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,     SERVICE_ERROR_IGNORE,
};

// Each restart waits 5000 ms, and the failure count is forgotten after 24 * 60 * 60 = 86400 s, one
// day. The manager repeats the last action once failures outnumber the actions, so a fourth
// failure within the day also leads to a restart.
const RestartPolicy agentRestartPolicy{5000, 3, 24 * 60 * 60};

namespace {

// Owns one service control manager or service handle.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  // The source is emptied so that its destructor does not close the handle that now belongs here.
  ScHandle(ScHandle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ScHandle& operator=(ScHandle&&) = delete;
  ~ScHandle() { close(); }

  explicit operator bool() const { return h_ != nullptr; }
  SC_HANDLE get() const { return h_; }
  void close() {
    if (h_) CloseServiceHandle(h_);
    h_ = nullptr;
  }

 private:
  SC_HANDLE h_;
};

Result<ScHandle> connectManager() {
  // Null names select the local machine and its active database. Full access needs administrative
  // rights, so without them even start and stop fail here.
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return fail(lastError());
  return scm;
}

Result<ScHandle> openAgentService(const ScHandle& scm) {
  ScHandle svc(OpenServiceW(scm.get(), agentService.name, SERVICE_ALL_ACCESS));
  if (!svc) return fail(lastError());
  return svc;
}

void appendBackslashes(std::wstring& out, std::size_t n) { out.append(n, L'\\'); }

}  // namespace

std::wstring quoteArgument(std::wstring_view arg) {
  // Without the quotes an empty element would vanish from the line and shift those after it.
  if (arg.empty()) return L"\"\"";
  const bool quote = arg.find_first_of(L" \t") != std::wstring_view::npos;
  if (!quote && arg.find(L'"') == std::wstring_view::npos) return std::wstring(arg);

  std::wstring out;
  if (quote) out.push_back(L'"');
  // Backslashes are counted, not written, until the next character shows whether a double quote
  // follows. In a\"b the count is 1 at the quote, so 2 * 1 + 1 = 3 backslashes precede it: a\\\"b.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      appendBackslashes(out, 2 * backslashes + 1);
    } else {
      appendBackslashes(out, backslashes);
    }
    backslashes = 0;
    out.push_back(c);
  }
  appendBackslashes(out, quote ? 2 * backslashes : backslashes);
  if (quote) out.push_back(L'"');
  return out;
}

std::wstring joinCommandLine(const std::vector<std::wstring>& args) {
  std::wstring out;
  for (const std::wstring& a : args) {
    // quoteArgument never returns an empty text, so a non-empty out means that an element precedes
    // this one.
    if (!out.empty()) out.push_back(L' ');
    out += quoteArgument(a);
  }
  return out;
}

std::wstring serviceCommandLine(const std::wstring& exePath, const std::wstring& configPath) {
  return joinCommandLine({exePath, L"service", L"-config", configPath});
}

Result<std::string> setRestartPolicy(SC_HANDLE service) {
  // The structure below only points into this vector, which must therefore outlive the call that
  // sets the failure actions.
  std::vector<SC_ACTION> restarts(agentRestartPolicy.restartCount,
                                  SC_ACTION{SC_ACTION_RESTART, agentRestartPolicy.restartDelayMs});
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = agentRestartPolicy.resetPeriodSeconds;
  actions.cActions = static_cast<DWORD>(restarts.size());
  actions.lpsaActions = restarts.data();
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) return fail(lastError());

  // Without the mark only a process that dies without reporting "stopped" is
  // restarted; the run routine ending with exit code 1 would stay down.
  SERVICE_FAILURE_ACTIONS_FLAG nonCrashFailures{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &nonCrashFailures)) {
    const DWORD code = GetLastError();
    if (code != ERROR_INVALID_LEVEL) return fail(errorFromCode(code));
    return "este sistema no admite reiniciar el servicio cuando se detiene con error (" + errorText(code) +
           "); solo se reiniciar\u00e1 tras un cierre inesperado";
  }
  return std::string();
}

Result<std::string> installService(const std::string& configPath) {
  Result<std::string> exe = platform::executablePath();
  if (!exe) return fail(exe.error());
  std::wstring exeWide = widen(*exe);
  DWORD n = GetFullPathNameW(exeWide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail(lastError());
  std::wstring absolute(n, L'\0');
  n = GetFullPathNameW(exeWide.c_str(), n, absolute.data(), nullptr);
  if (n == 0) return fail(lastError());
  absolute.resize(n);

  // Installing checks the file (creating it when missing) so that a service
  // is never registered to start on a configuration it would refuse.
  if (auto loaded = loadOrCreateConfig(configPath); !loaded) return fail(std::move(loaded.error()));

  Result<ScHandle> scm = connectManager();
  if (!scm) return fail(scm.error());
  if (ScHandle existing(OpenServiceW(scm->get(), agentService.name, SERVICE_ALL_ACCESS)); existing) {
    return fail("el servicio ya existe");
  }

  const std::wstring commandLine = serviceCommandLine(absolute, widen(configPath));
  ScHandle svc(CreateServiceW(scm->get(), agentService.name, agentService.displayName, SERVICE_ALL_ACCESS,
                              agentService.type, agentService.startType, agentService.errorControl, commandLine.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) return fail(lastError());

  std::wstring description = agentService.description;
  SERVICE_DESCRIPTIONW info{description.data()};
  if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &info)) {
    Error cause = lastError();
    // No service without its description is left behind.
    DeleteService(svc.get());
    return fail(cause);
  }
  Result<std::string> restart = setRestartPolicy(svc.get());
  // Nor one that would stay down after a crash.
  if (!restart) DeleteService(svc.get());
  return restart;
}

Result<> uninstallService() {
  Result<ScHandle> scm = connectManager();
  if (!scm) return fail(scm.error());
  Result<ScHandle> svc = openAgentService(*scm);
  if (!svc) return fail(svc.error());
  if (!DeleteService(svc->get())) return fail(lastError());
  return {};
}

namespace {

std::string startTypeText(DWORD type) {
  switch (type) {
    case SERVICE_AUTO_START: return "automático";
    case SERVICE_DEMAND_START: return "manual";
    case SERVICE_DISABLED: return "deshabilitado";
    case SERVICE_BOOT_START: return "arranque del sistema";
    case SERVICE_SYSTEM_START: return "inicio del sistema";
    default: return std::to_string(type);
  }
}

std::string stateText(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "detenido";
    case SERVICE_START_PENDING: return "iniciándose";
    case SERVICE_STOP_PENDING: return "deteniéndose";
    case SERVICE_RUNNING: return "en marcha";
    case SERVICE_PAUSED: return "en pausa";
    default: return std::to_string(state);
  }
}

std::string actionText(const SC_ACTION& a) {
  const std::string after = " tras " + std::to_string(a.Delay) + " ms";
  switch (a.Type) {
    case SC_ACTION_RESTART: return "reiniciar" + after;
    case SC_ACTION_REBOOT: return "reiniciar el equipo" + after;
    case SC_ACTION_RUN_COMMAND: return "ejecutar un comando" + after;
    default: return "nada";
  }
}

// QueryServiceConfig2W's answer at `level`, in a buffer of the size it asks for.
std::vector<unsigned char> serviceConfig2(SC_HANDLE svc, DWORD level) {
  DWORD needed = 0;
  QueryServiceConfig2W(svc, level, nullptr, 0, &needed);
  std::vector<unsigned char> buf(needed);
  if (needed == 0 || !QueryServiceConfig2W(svc, level, buf.data(), needed, &needed)) buf.clear();
  return buf;
}

}  // namespace

Result<std::string> describeService() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail(lastError());
  ScHandle svc(OpenServiceW(scm.get(), agentService.name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (!svc) return fail(lastError());
  DWORD needed = 0;
  QueryServiceConfigW(svc.get(), nullptr, 0, &needed);
  std::vector<unsigned char> buf(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (needed == 0 || !QueryServiceConfigW(svc.get(), config, needed, &needed)) return fail(lastError());
  auto text = [](const wchar_t* w) { return w != nullptr ? narrow(w) : std::string(); };
  std::string out = "servicio: " + narrow(agentService.name) + " (" + text(config->lpDisplayName) + ")\n";
  out += "línea de comandos: " + text(config->lpBinaryPathName) + "\n";
  out += "inicio: " + startTypeText(config->dwStartType) + "\n";
  out += "cuenta: " + text(config->lpServiceStartName) + "\n";
  if (auto d = serviceConfig2(svc.get(), SERVICE_CONFIG_DESCRIPTION); !d.empty()) {
    out += "descripción: " + text(reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data())->lpDescription) + "\n";
  }
  if (auto f = serviceConfig2(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS); !f.empty()) {
    const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(f.data());
    out += "tras un fallo:";
    for (DWORD i = 0; i < actions->cActions; ++i) out += (i > 0 ? ", " : " ") + actionText(actions->lpsaActions[i]);
    if (actions->cActions == 0) out += " nada";
    out += "; la cuenta de fallos se olvida tras " + std::to_string(actions->dwResetPeriod) + " s\n";
  }
  if (auto flag = serviceConfig2(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG); !flag.empty()) {
    const bool on = reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())->fFailureActionsOnNonCrashFailures;
    out += std::string("una parada con error cuenta como fallo: ") + (on ? "sí" : "no") + "\n";
  }
  SERVICE_STATUS_PROCESS status{};
  if (QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                           &needed)) {
    out += "estado: " + stateText(status.dwCurrentState) + "\n";
  }
  return out;
}

// Starting a running service or stopping a stopped one is reported as an error, not treated as
// done.
Result<> controlService(bool start) {
  Result<ScHandle> scm = connectManager();
  if (!scm) return fail(scm.error());
  Result<ScHandle> svc = openAgentService(*scm);
  if (!svc) return fail(svc.error());
  if (start) {
    if (!StartServiceW(svc->get(), 0, nullptr)) return fail(lastError());
  } else {
    SERVICE_STATUS status{};
    if (!ControlService(svc->get(), SERVICE_CONTROL_STOP, &status)) return fail(lastError());
  }
  return {};
}

}  // namespace vortlin::win32
