// Runs the development gateway (vortlin-devgateway) as a child process on
// free loopback ports for integration tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vortlin::testing {

class DevGatewayProcess {
 public:
  // Starts `executable` with "-agents 127.0.0.1:0 -public 127.0.0.1:0" and
  // `extraArgs`, and waits (up to `startTimeout`) for its "listening" line.
  // Throws std::runtime_error when it does not start.
  DevGatewayProcess(const std::string& executable, const std::vector<std::string>& extraArgs = {},
                    std::chrono::milliseconds startTimeout = std::chrono::seconds(30));
  // Kills the process and waits for it.
  ~DevGatewayProcess();
  DevGatewayProcess(const DevGatewayProcess&) = delete;
  DevGatewayProcess& operator=(const DevGatewayProcess&) = delete;

  const std::string& agentsAddress() const { return agents_; }  // "127.0.0.1:PORT"
  const std::string& publicAddress() const { return public_; }

 private:
  pid_t pid_ = -1;
  std::string agents_, public_;
};

}  // namespace vortlin::testing
