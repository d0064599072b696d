// vortlin-relay-loadgen: plays the gateway's side of the tunnel protocol
// against one agent connection, to measure the agent's relay path alone.
//
//   vortlin-relay-loadgen -listen ADDR -path PATH [-mode throughput|single|burst]
//                         [-inflight N] [-warmup S] [-duration S] [-repeat N]
//                         [-pid PID | -pid-file FILE] [-expect-bytes N]
//                         [-cert FILE -key FILE]
//
// Listens on ADDR (port 0 picks one) and prints "listening IP:PORT"; accepts
// the agent's connection (plain TCP, or TLS 1.3 only with -cert and -key, as
// the gateway speaks it: the agent verifies the certificate against its
// trusted roots, so the caller points its SSL_CERT_FILE at the issuing CA),
// answers its "register"
// with "registered", then:
//   throughput  keeps N "request" frames for PATH in flight for warmup +
//               duration seconds; statistics cover the duration only;
//   single      sends one request at a time, `repeat` times;
//   burst       sends N requests at once and waits for every answer.
// Prints one JSON line with the results; in throughput mode with the
// requests sent in all (warm-up included) and this program's own CPU time over
// the measured window. With -pid, the agent's CPU time over the measured
// window and its peak resident memory and thread count (sampled every 2 ms
// from /proc) are included; -pid-file names a file holding the PID, read once
// the agent has connected (it is written after the agent starts, which is
// after this program prints its address).
//
// The load generator runs on its own thread with blocking sockets (and
// blocking OpenSSL reads and writes over TLS) and does no
// JSON decoding on the hot path: it finds request_id and status_code by
// scanning the frame. The first answer is fully decoded and its body checked
// against -expect-bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/base64.h"
#include "link/frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vortlin;

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string mode = "throughput";
  std::string path = "/";
  int inflight = 64;
  double warmup = 1.0;
  double duration = 5.0;
  int repeat = 5;
  int pid = 0;
  std::string pidFile;
  long long expectBytes = -1;
  int extraPid = 0;  // another process whose CPU time is reported (the target)
  long rssBeforeKB = 0;
  std::string certFile, keyFile;  // TLS 1.3 towards the agent when both are set
};

[[noreturn]] void die(const std::string& what) {
  std::cerr << "loadgen: " << what << (errno != 0 ? std::string(": ") + std::strerror(errno) : "") << std::endl;
  std::exit(1);
}

// --- /proc sampling of the agent ---------------------------------------

double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct ProcStatus {
  long rssKB = 0, hwmKB = 0, threads = 0;
};

ProcStatus procStatus(int pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  return s;
}

// Samples resident memory and threads until stopped.
class Sampler {
 public:
  explicit Sampler(int pid) : pid_(pid) {
    if (pid_ == 0) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        const ProcStatus s = procStatus(pid_);
        peakRSS_ = std::max(peakRSS_.load(), s.rssKB);
        peakThreads_ = std::max(peakThreads_.load(), s.threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peakRSS() const { return peakRSS_; }
  long peakThreads() const { return peakThreads_; }

 private:
  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peakRSS_{0}, peakThreads_{0};
  std::thread thread_;
};

// --- the connection ----------------------------------------------------

// A server-side TLS 1.3 context with the gateway's certificate chain; null
// without -cert.
SSL_CTX* serverContext(const Options& o) {
  if (o.certFile.empty() && o.keyFile.empty()) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    die("cannot load " + o.certFile + " and " + o.keyFile);
  }
  // Read whatever has arrived, as the gateway's buffered reads do, instead of
  // a record header and then its body: two system calls per record would
  // slow the load generator, not the agent.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

// One connection to the agent, plain or TLS (ssl non-null, handshake done).
class Wire {
 public:
  Wire(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  void send(const std::string& body) {
    char length[kFrameLengthBytes];
    writeFrameLength(length, static_cast<std::uint32_t>(body.size()));
    out_.append(length, kFrameLengthBytes);
    out_.append(body);
  }
  // Writes every queued frame in one go.
  void flush() {
    std::size_t done = 0;
    while (done < out_.size()) {
      const ssize_t w = write(out_.data() + done, out_.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        die("send");
      }
      done += static_cast<std::size_t>(w);
    }
    out_.clear();
  }
  // Returns the next frame's body (valid until the next call).
  std::string_view next() {
    buf_.erase(0, consumed_);
    consumed_ = 0;
    for (;;) {
      if (buf_.size() >= kFrameLengthBytes) {
        const std::size_t n = readFrameLength(buf_.data());
        if (n == 0 || n > kMaxFrameSize) die("invalid frame size " + std::to_string(n));
        if (buf_.size() >= kFrameLengthBytes + n) {
          consumed_ = kFrameLengthBytes + n;
          return std::string_view(buf_).substr(kFrameLengthBytes, n);
        }
        if (buf_.capacity() < kFrameLengthBytes + n) buf_.reserve(kFrameLengthBytes + n);
      }
      char chunk[256 * 1024];
      const ssize_t r = read(chunk, sizeof chunk);
      if (r == 0) die("the agent closed the connection");
      if (r < 0) {
        if (errno == EINTR) continue;
        die("recv");
      }
      buf_.append(chunk, static_cast<std::size_t>(r));
    }
  }

 private:
  ssize_t write(const char* data, std::size_t n) {
    if (ssl_ == nullptr) return ::send(fd_, data, n, MSG_NOSIGNAL);
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, data, n, &written) == 1) return static_cast<ssize_t>(written);
    ERR_print_errors_fp(stderr);
    die("TLS write");
  }
  ssize_t read(char* data, std::size_t n) {
    if (ssl_ == nullptr) return ::recv(fd_, data, n, 0);
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, data, n, &got) == 1) return static_cast<ssize_t>(got);
    if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return 0;
    ERR_print_errors_fp(stderr);
    die("TLS read");
  }

  int fd_;
  SSL* ssl_;
  std::string out_;
  std::string buf_;
  std::size_t consumed_ = 0;
};

std::string requestFrame(const std::string& path, std::uint64_t id) {
  message m;
  m.Type = "request";
  m.RequestID = std::to_string(id);
  m.Method = "GET";
  m.Path = path;
  m.Headers["Accept"] = {"*/*"};
  m.Headers["User-Agent"] = {"vortlin-relay-loadgen"};
  return encodeMessage(m);
}

// The value of a string member that the codec writes before any body, e.g.
// "request_id"; empty when absent.
std::string_view stringMember(std::string_view frame, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const auto at = frame.find(needle);
  if (at == std::string_view::npos) return {};
  const auto start = at + needle.size();
  const auto end = frame.find('"', start);
  return frame.substr(start, end - start);
}

// status_code is written last but one (before "error"): search from the end.
long statusCode(std::string_view frame) {
  const auto at = frame.rfind("\"status_code\":");
  if (at == std::string_view::npos) return 0;
  return std::atol(std::string(frame.substr(at + 14, 4)).c_str());
}

// Decoded size of the Base64 "body" member, without decoding it.
long long bodyBytes(std::string_view frame) {
  const auto at = frame.find("\"body\":\"");
  if (at == std::string_view::npos) return 0;
  const auto start = at + 8;
  const auto end = frame.find('"', start);
  const std::string_view text = frame.substr(start, end - start);
  long long n = static_cast<long long>(text.size()) / 4 * 3;
  if (text.ends_with("==")) n -= 2;
  else if (text.ends_with("=")) n -= 1;
  return n;
}

struct Answer {
  std::uint64_t id = 0;
  bool ok = false;
};

Answer parseAnswer(std::string_view frame) {
  Answer a;
  const auto id = stringMember(frame, "request_id");
  a.id = std::strtoull(std::string(id).c_str(), nullptr, 10);
  a.ok = statusCode(frame) == 200;
  return a;
}

void checkFirst(std::string_view frame, long long expectBytes) {
  auto m = decodeMessage(frame);
  if (!m) die("undecodable response: " + m.error().message());
  if (!m->Error.empty()) die("the agent answered with an error: " + m->Error);
  auto body = base64::decode(m->Body);
  if (!body) die("response body is not Base64");
  if (expectBytes >= 0 && static_cast<long long>(body->size()) != expectBytes) {
    die("response body has " + std::to_string(body->size()) + " bytes, want " + std::to_string(expectBytes));
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

int acceptAgent(const Options& o) {
  const auto colon = o.listen.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(o.listen.c_str() + colon + 1)));
  if (inet_pton(AF_INET, o.listen.substr(0, colon).c_str(), &addr.sin_addr) != 1) die("bad -listen address");
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind " + o.listen);
  if (::listen(ls, 16) != 0) die("listen");
  socklen_t len = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  std::cout << "listening " << ip << ":" << ntohs(addr.sin_port) << std::endl;
  const int fd = ::accept(ls, nullptr, nullptr);
  if (fd < 0) die("accept");
  ::close(ls);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void registerAgent(Wire& wire) {
  auto hello = decodeMessage(wire.next());
  if (!hello || hello->Type != "register") die("expected a register frame");
  message ok;
  ok.Type = "registered";
  ok.Subdomain = hello->Subdomain;
  wire.send(encodeMessage(ok));
  wire.flush();
}

struct Report {
  std::uint64_t requests = 0, errors = 0, sent = 0;
  double seconds = 0, cpu = 0, extraCPU = 0, ownCPU = 0;
  std::vector<double> latenciesMs;
};

void print(const Options& o, Report& r, const Sampler& sampler) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(3);
  const double p50 = percentile(r.latenciesMs, 0.50), p99 = percentile(r.latenciesMs, 0.99);
  const double maxMs = r.latenciesMs.empty() ? 0 : *std::max_element(r.latenciesMs.begin(), r.latenciesMs.end());
  const double minMs = r.latenciesMs.empty() ? 0 : *std::min_element(r.latenciesMs.begin(), r.latenciesMs.end());
  out << "{\"mode\":\"" << o.mode << "\",\"path\":\"" << o.path << "\",\"inflight\":" << o.inflight
      << ",\"requests\":" << r.requests << ",\"sent\":" << r.sent << ",\"errors\":" << r.errors
      << ",\"seconds\":" << r.seconds
      << ",\"rps\":" << (r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0) << ",\"p50_ms\":" << p50
      << ",\"p99_ms\":" << p99 << ",\"min_ms\":" << minMs << ",\"max_ms\":" << maxMs;
  if (o.pid != 0) {
    const ProcStatus s = procStatus(o.pid);
    out << ",\"agent_cpu_s\":" << r.cpu << ",\"agent_peak_rss_kb\":" << sampler.peakRSS()
        << ",\"agent_hwm_kb\":" << s.hwmKB << ",\"agent_rss_before_kb\":" << o.rssBeforeKB
        << ",\"agent_peak_threads\":" << sampler.peakThreads();
  }
  if (o.extraPid != 0) out << ",\"extra_cpu_s\":" << r.extraCPU;
  out << ",\"loadgen_cpu_s\":" << r.ownCPU;
  out << "}";
  std::cout << out.str() << std::endl;
}

void runThroughput(const Options& o, Wire& wire) {
  std::vector<Clock::time_point> sentAt;
  sentAt.reserve(1 << 20);
  std::uint64_t nextID = 0;
  auto sendOne = [&] {
    sentAt.push_back(Clock::now());
    wire.send(requestFrame(o.path, nextID++));
  };
  for (int i = 0; i < o.inflight; ++i) sendOne();
  wire.flush();

  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  const auto end = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  Report r;
  r.latenciesMs.reserve(1 << 20);
  bool measuring = false, first = true;
  double cpuBefore = 0, extraBefore = 0, ownBefore = 0;
  Clock::time_point measuredStart;
  Sampler sampler(o.pid);
  std::uint64_t outstanding = static_cast<std::uint64_t>(o.inflight);
  while (outstanding > 0) {
    const std::string_view frame = wire.next();
    const auto now = Clock::now();
    --outstanding;
    if (first) {
      checkFirst(frame, o.expectBytes);
      first = false;
    }
    const Answer a = parseAnswer(frame);
    if (!measuring && now >= measureFrom) {
      measuring = true;
      measuredStart = now;
      cpuBefore = o.pid ? cpuSeconds(o.pid) : 0;
      extraBefore = o.extraPid ? cpuSeconds(o.extraPid) : 0;
      ownBefore = cpuSeconds(getpid());
    }
    if (measuring && now < end) {
      ++r.requests;
      if (!a.ok) ++r.errors;
      if (a.id < sentAt.size())
        r.latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - sentAt[a.id]).count());
    }
    if (now < end) {
      sendOne();
      ++outstanding;
      wire.flush();
    } else if (measuring && r.seconds == 0) {
      r.seconds = std::chrono::duration<double>(now - measuredStart).count();
      r.cpu = o.pid ? cpuSeconds(o.pid) - cpuBefore : 0;
      r.extraCPU = o.extraPid ? cpuSeconds(o.extraPid) - extraBefore : 0;
      r.ownCPU = cpuSeconds(getpid()) - ownBefore;
    }
  }
  sampler.stop();
  r.sent = nextID;
  print(o, r, sampler);
}

void runSingle(const Options& o, Wire& wire) {
  Report r;
  Sampler sampler(o.pid);
  const double cpuBefore = o.pid ? cpuSeconds(o.pid) : 0;
  const auto start = Clock::now();
  for (int i = 0; i < o.repeat; ++i) {
    const auto t0 = Clock::now();
    wire.send(requestFrame(o.path, static_cast<std::uint64_t>(i)));
    wire.flush();
    const std::string_view frame = wire.next();
    r.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (i == 0) checkFirst(frame, o.expectBytes);
    ++r.requests;
    if (!parseAnswer(frame).ok || (o.expectBytes >= 0 && bodyBytes(frame) != o.expectBytes)) ++r.errors;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = o.pid ? cpuSeconds(o.pid) - cpuBefore : 0;
  sampler.stop();
  print(o, r, sampler);
}

void runBurst(const Options& o, Wire& wire) {
  Report r;
  Sampler sampler(o.pid);
  const double cpuBefore = o.pid ? cpuSeconds(o.pid) : 0;
  const auto start = Clock::now();
  for (int i = 0; i < o.inflight; ++i) wire.send(requestFrame(o.path, static_cast<std::uint64_t>(i)));
  wire.flush();
  for (int i = 0; i < o.inflight; ++i) {
    const std::string_view frame = wire.next();
    r.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (i == 0) checkFirst(frame, o.expectBytes);
    ++r.requests;
    if (!parseAnswer(frame).ok) ++r.errors;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = o.pid ? cpuSeconds(o.pid) - cpuBefore : 0;
  sampler.stop();
  print(o, r, sampler);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-listen") o.listen = value;
    else if (flag == "-mode") o.mode = value;
    else if (flag == "-path") o.path = value;
    else if (flag == "-inflight") o.inflight = std::atoi(value.c_str());
    else if (flag == "-warmup") o.warmup = std::atof(value.c_str());
    else if (flag == "-duration") o.duration = std::atof(value.c_str());
    else if (flag == "-repeat") o.repeat = std::atoi(value.c_str());
    else if (flag == "-pid") o.pid = std::atoi(value.c_str());
    else if (flag == "-pid-file") o.pidFile = value;
    else if (flag == "-extra-pid") o.extraPid = std::atoi(value.c_str());
    else if (flag == "-expect-bytes") o.expectBytes = std::atoll(value.c_str());
    else if (flag == "-cert") o.certFile = value;
    else if (flag == "-key") o.keyFile = value;
    else {
      std::cerr << "unknown flag " << flag << std::endl;
      return 2;
    }
  }
  SSL_CTX* ctx = serverContext(o);  // before listening: a bad file fails before the agent starts
  const int fd = acceptAgent(o);
  SSL* ssl = nullptr;
  if (ctx != nullptr) {
    ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      ERR_print_errors_fp(stderr);
      die("TLS handshake with the agent failed");
    }
  }
  Wire wire(fd, ssl);
  registerAgent(wire);
  if (!o.pidFile.empty()) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (o.pid == 0 && Clock::now() < deadline) {
      std::ifstream in(o.pidFile);
      if (!(in >> o.pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (o.pid == 0) die("no PID in " + o.pidFile);
  }
  if (o.pid != 0) o.rssBeforeKB = procStatus(o.pid).rssKB;
  if (o.mode == "throughput") runThroughput(o, wire);
  else if (o.mode == "single") runSingle(o, wire);
  else if (o.mode == "burst") runBurst(o, wire);
  else die("unknown mode " + o.mode);
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ::close(fd);
  return 0;
}
