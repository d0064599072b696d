// vortlin-devgateway: a development gateway for the tunnel agent.
//
//   vortlin-devgateway [-agents ADDR] [-public ADDR] [-tokens FILE]
//                      [-cert FILE -key FILE] [-response-timeout SECONDS]
//
// Prints "listening agents=IP:PORT public=IP:PORT" on standard output once
// both listeners are bound (port 0 picks a free port), then serves until it
// is killed. Log lines go to standard error.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "gateway.h"
#include "sys/free_memory.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << problem << "\n"
            << "usage: vortlin-devgateway [-agents ADDR] [-public ADDR] [-tokens FILE] "
               "[-cert FILE -key FILE] [-response-timeout SECONDS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vortlin;
  std::signal(SIGPIPE, SIG_IGN);
  // Every relayed body is a few blocks of its size made and freed per
  // request; handing them back to the system each time was about a third
  // of the gateway's CPU at 64 KiB (page faults and madvise).
  sys::keepFreedMemoryForReuse(16 * 1024 * 1024, 32 * 1024 * 1024);
  devgateway::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    bool hasValue = false;
    if (flag.rfind("--", 0) == 0) flag.erase(0, 1);
    if (const auto eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.erase(eq);
      hasValue = true;
    }
    if (flag == "-h" || flag == "-help") return usage("");
    if (!hasValue) {
      if (i + 1 >= argc) return usage("flag needs an argument: " + flag);
      value = argv[++i];
    }
    if (flag == "-agents") {
      options.agentsAddress = value;
    } else if (flag == "-public") {
      options.publicAddress = value;
    } else if (flag == "-cert") {
      options.certFile = value;
    } else if (flag == "-key") {
      options.keyFile = value;
    } else if (flag == "-response-timeout") {
      try {
        options.responseTimeout = std::chrono::milliseconds(static_cast<long long>(std::stod(value) * 1000));
      } catch (...) {
        return usage("invalid -response-timeout: " + value);
      }
    } else if (flag == "-tokens") {
      std::ifstream in(value);
      if (!in) return usage("cannot read tokens file " + value);
      std::stringstream text;
      text << in.rdbuf();
      auto tokens = devgateway::parseTokens(text.str());
      if (!tokens) return usage(tokens.error().message());
      options.tokens = std::move(*tokens);
    } else {
      return usage("flag provided but not defined: " + flag);
    }
  }
  if (options.certFile.empty() != options.keyFile.empty()) return usage("-cert and -key go together");

  devgateway::Gateway gateway(options);
  if (auto r = gateway.listen(); !r) {
    log::line(r.error().message());
    return 1;
  }
  if (auto r = gateway.start(); !r) {
    log::line(r.error().message());
    return 1;
  }
  std::cout << "listening agents=" << gateway.agentsAddress() << " public=" << gateway.publicAddress()
            << (options.certFile.empty() ? " tls=off" : " tls=on") << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
