// The service's restart policy against the real service control manager (of
// Windows, or of Wine, which keeps failure actions nowhere and refuses the
// "a stop with an error exit code is a failure" level): a refusal other than
// that level is an error, and what the system keeps is the policy.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/win32/service_control.h"
#include "sys/win32/win_text.h"

namespace vortlin::win32 {
namespace {

constexpr const wchar_t* testServiceName = L"VortlinRestartPolicyTest";

// A service registered for the test (never started) and removed afterwards.
class RestartPolicyTest : public testing::Test {
 protected:
  void SetUp() override {
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr) << errorText(GetLastError());
    wchar_t exe[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    SC_HANDLE svc = CreateServiceW(scm_, testServiceName, testServiceName, SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                   joinCommandLine({exe}).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(svc, nullptr) << errorText(GetLastError());
    CloseServiceHandle(svc);
  }
  void TearDown() override {
    if (!scm_) return;
    if (SC_HANDLE svc = open(DELETE)) {
      DeleteService(svc);
      CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm_);
  }
  SC_HANDLE open(DWORD access) { return OpenServiceW(scm_, testServiceName, access); }

  SC_HANDLE scm_ = nullptr;
};

TEST_F(RestartPolicyTest, RefusedChangeIsAnErrorWithTheSystemText) {
  // Opened without the right to change the configuration.
  SC_HANDLE svc = open(SERVICE_QUERY_STATUS);
  ASSERT_NE(svc, nullptr);
  Result<std::string> r = setRestartPolicy(svc);
  CloseServiceHandle(svc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), errorText(ERROR_ACCESS_DENIED));
}

TEST_F(RestartPolicyTest, SetsWhatTheSystemKeepsAndWarnsOnlyAboutTheRefusedLevel) {
  SC_HANDLE svc = open(SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  Result<std::string> r = setRestartPolicy(svc);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  DWORD needed = 0;
  const bool flagKnown = QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag),
                                              sizeof flag, &needed);
  if (flagKnown) {
    EXPECT_EQ(*r, "");
    EXPECT_TRUE(flag.fFailureActionsOnNonCrashFailures);
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    EXPECT_EQ(*r, "este sistema no admite reiniciar el servicio cuando se detiene con error (" +
                      errorText(ERROR_INVALID_LEVEL) + "); solo se reiniciar\u00e1 tras un cierre inesperado");
  }

  // The failure actions as the system reports them. Wine keeps none (it
  // accepts and drops them), so there this part has nothing to compare.
  std::vector<BYTE> buf(8192);
  if (QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
    const auto* kept = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
    if (kept->cActions != 0) {
      EXPECT_EQ(kept->dwResetPeriod, 24u * 60 * 60);
      ASSERT_EQ(kept->cActions, 3u);
      for (DWORD i = 0; i < kept->cActions; ++i) {
        EXPECT_EQ(kept->lpsaActions[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(kept->lpsaActions[i].Delay, 5000u);
      }
    }
  }
  CloseServiceHandle(svc);
}

}  // namespace
}  // namespace vortlin::win32
