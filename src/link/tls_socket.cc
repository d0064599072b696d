#include "link/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <memory>

namespace vortlin {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

constexpr std::size_t kRecord = 16384;                // TLS's largest record
constexpr std::size_t kReadAhead = 64 * 1024;         // one receive brings several records (see TLSSocketBio::read)
constexpr std::size_t kWriteChunk = 128 * 1024;       // plaintext encrypted before it is sent
constexpr std::size_t kKeptBuffer = 16 * 1024 + 256;  // room kept between writes; larger buffers go
// More than a record adds to its plaintext under any cipher the gateway may
// choose (TLS 1.3: 22 bytes): what the output queue reserves per record.
constexpr std::size_t kRecordOverhead = 64;
constexpr std::chrono::milliseconds kNoLimit(-1);

}  // namespace

// The BIO under the SSL object: reads receive from the socket without
// waiting; writes append to the owner's output queue and always succeed.
struct TLSSocketBio {
  static TLSSocket& owner(BIO* b) { return *static_cast<TLSSocket*>(BIO_get_data(b)); }

  // OpenSSL asks for a record's header, then its body; both come from the
  // input buffer, which one receive fills with as much as the socket holds.
  // (OpenSSL's own read-ahead would do the same, but moves the unread rest of
  // its buffer to the front for every record: with many small records in a
  // 64 KiB buffer that copying was a quarter of a small relay's work.)
  static int read(BIO* b, char* dst, std::size_t n, std::size_t* got) {
    TLSSocket& t = owner(b);
    BIO_clear_retry_flags(b);
    if (t.inStart_ == t.inEnd_) {
      if (!t.in_) t.in_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
      const sys::DirectIoResult r = sys::receiveOnce(t.socket_, t.in_.get(), kReadAhead);
      if (r.wouldBlock || r.error != 0 || r.bytes == 0) t.in_.reset();  // nothing held while waiting or after the end
      if (r.wouldBlock) {
        BIO_set_retry_read(b);
        return 0;
      }
      if (r.error != 0) {
        t.receiveError_ = r.error;
        return 0;
      }
      if (r.bytes == 0) {
        t.ended_ = true;
        return 0;
      }
      t.inStart_ = 0;
      t.inEnd_ = r.bytes;
    }
    const std::size_t take = std::min(n, t.inEnd_ - t.inStart_);
    std::memcpy(dst, t.in_.get() + t.inStart_, take);
    t.inStart_ += take;
    *got = take;
    return 1;
  }

  static int write(BIO* b, const char* src, std::size_t n, std::size_t* put) {
    TLSSocket& t = owner(b);
    BIO_clear_retry_flags(b);
    if (t.sendError_ == 0) t.out_.append(src, n);  // after a failed send nothing more can reach the peer
    *put = n;
    return 1;
  }

  // OpenSSL flushes after handshake messages; the owner sends the queue itself.
  static long control(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static BIO* make(TLSSocket& owner) {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vortlin socket");
      BIO_meth_set_read_ex(m, read);
      BIO_meth_set_write_ex(m, write);
      BIO_meth_set_ctrl(m, control);
      return m;
    }();
    BIO* b = BIO_new(method);
    BIO_set_data(b, &owner);
    BIO_set_init(b, 1);
    return b;
  }
};

TLSSocket::TLSSocket(SSL* ssl, sys::SocketHandle socket) : ssl_(ssl), socket_(socket) {
  BIO* bio = TLSSocketBio::make(*this);
  SSL_set_bio(ssl_, bio, bio);  // takes the one reference
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

TLSSocket::~TLSSocket() { SSL_free(ssl_); }

error_code TLSSocket::failure(int err) const {
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (receiveError_ != 0) return {receiveError_, boost::system::system_category()};
  if (ended_) return ssl::error::stream_truncated;
  if (err != SSL_ERROR_SSL && err != SSL_ERROR_SYSCALL) return ssl::error::unexpected_result;
  const unsigned long reason = ERR_get_error();
  if (reason == 0)
    return err == SSL_ERROR_SYSCALL ? ssl::error::unspecified_system_error : ssl::error::unexpected_result;
  return {static_cast<int>(reason), asio::error::get_ssl_category()};
}

TLSSocket::Sent TLSSocket::sendQueued() {
  while (outputLeft()) {
    const sys::DirectIoResult r = sys::sendOnce(socket_, out_.data() + sent_, out_.size() - sent_);
    if (r.wouldBlock) return Sent::SocketFull;
    if (r.error != 0) {
      sendError_ = r.error;
      break;
    }
    sent_ += r.bytes;
  }
  if (out_.capacity() > kKeptBuffer) {
    std::string().swap(out_);
  } else {
    out_.clear();
  }
  sent_ = 0;
  return sendError_ != 0 ? Sent::Failed : Sent::All;
}

void TLSSocket::beginHandshake(Role role) {
  if (role == Role::Client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

TLSSocket::HandshakeStep TLSSocket::continueHandshake() {
  // Not shared yet: no lock.
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  const error_code failed = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? error_code() : failure(err);
  const Sent sent = sendQueued();  // after a failure: the alert, if the socket takes it
  if (failed) return {.error = failed};
  if (sent == Sent::Failed) return {.error = {sendError_, boost::system::system_category()}};
  if (err == SSL_ERROR_NONE && sent == Sent::All) return {.error = {}, .done = true};
  return {.error = {}, .done = false, .wantRead = err == SSL_ERROR_WANT_READ, .wantWrite = sent == Sent::SocketFull};
}

error_code TLSSocket::handshake(Role role, std::chrono::steady_clock::time_point deadline) {
  beginHandshake(role);
  for (;;) {
    const HandshakeStep step = continueHandshake();
    if (step.error || step.done) return step.error;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return asio::error::timed_out;
    if (!sys::waitUntilReady(socket_, step.wantRead, step.wantWrite, left)) return asio::error::timed_out;
  }
}

TLSSocket::Attempt TLSSocket::readOnce(char* dst, std::size_t n) {
  ERR_clear_error();
  std::size_t got = 0;
  const int rc = SSL_read_ex(ssl_, dst, n, &got);
  const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
  const error_code failed = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? error_code() : failure(err);
  // What the read made (an alert, a key update's answer) leaves now if the
  // socket takes it; else the caller waits for room to send too, unless a
  // writer is there to send it.
  const bool leftToSend = outputLeft() && !writing_ && sendQueued() == Sent::SocketFull && !writerSends_;
  if (err == SSL_ERROR_NONE) return {{.error = {}, .bytes = got}};
  if (failed) return {{.error = failed}};
  return {{.error = {}, .bytes = 0, .wouldBlock = true}, leftToSend};
}

std::pair<error_code, std::size_t> TLSSocket::readSome(char* dst, std::size_t n, const std::atomic<bool>& closed) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed) return {asio::error::operation_aborted, 0};
    const Attempt a = readOnce(dst, n);
    if (!a.outcome.wouldBlock) return {a.outcome.error, a.outcome.bytes};
    lock.unlock();
    sys::waitUntilReady(socket_, true, a.leftToSend, kNoLimit);
    lock.lock();
  }
}

TLSSocket::Available TLSSocket::readAvailable(char* dst, std::size_t n, const std::atomic<bool>& closed) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed) return {.error = asio::error::operation_aborted};
    const Attempt a = readOnce(dst, n);
    if (!a.leftToSend) return a.outcome;
    lock.unlock();
    sys::waitUntilReady(socket_, false, true, kNoLimit);
    lock.lock();
  }
}

void TLSSocket::reserveOutput(std::size_t plaintext) {
  out_.reserve(out_.size() + plaintext + (plaintext / kRecord + 1) * kRecordOverhead);
}

error_code TLSSocket::encryptOne(std::string_view bytes) {
  if (bytes.empty()) return {};
  ERR_clear_error();
  std::size_t written = 0;
  const int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
  if (rc == 1) return {};
  return failure(SSL_get_error(ssl_, rc));
}

error_code TLSSocket::encryptSome(std::span<const std::string_view>& pieces, std::size_t& offset) {
  // A frame is a 4-byte header and a body: gathered, they make one record
  // (one to decrypt for the peer) instead of two; a large piece that meets
  // no partial record goes to OpenSSL as it is.
  error_code ec;
  std::size_t budget = kWriteChunk;
  std::size_t chunk = 0;
  for (const std::string_view p : pieces) {
    chunk += p.size();
    if (chunk - offset >= budget) break;
  }
  reserveOutput(std::min(chunk - offset, budget));
  while (!pieces.empty() && budget > 0 && !ec) {
    const std::string_view p = pieces.front().substr(offset);
    std::size_t take = std::min(p.size(), budget);
    if (gathered_.empty() && take >= kRecord) {
      ec = encryptOne(p.substr(0, take));
    } else {
      take = std::min(take, kRecord - gathered_.size());
      gathered_.append(p.data(), take);
      if (gathered_.size() == kRecord) {
        ec = encryptOne(gathered_);
        gathered_.clear();
      }
    }
    budget -= take;
    offset += take;
    if (offset == pieces.front().size()) {
      pieces = pieces.subspan(1);
      offset = 0;
    }
  }
  if (!ec) ec = encryptOne(gathered_);
  if (gathered_.capacity() > kKeptBuffer / 4) {
    std::string().swap(gathered_);
  } else {
    gathered_.clear();
  }
  return ec;
}

error_code TLSSocket::write(std::span<const std::string_view> pieces, const std::atomic<bool>& closed) {
  std::unique_lock lock(mu_);
  // A chunk at a time: a large frame is never held encrypted in memory whole.
  std::size_t offset = 0;
  while (!pieces.empty()) {
    if (closed) return asio::error::operation_aborted;
    if (pieces.size() == 1 && pieces.front().size() - offset <= kWriteChunk) {
      reserveOutput(pieces.front().size() - offset);
      if (const error_code ec = encryptOne(pieces.front().substr(offset))) return ec;
      pieces = {};
    } else if (const error_code ec = encryptSome(pieces, offset)) {
      return ec;
    }
    writing_ = true;
    for (;;) {
      const Sent sent = sendQueued();
      if (sent == Sent::Failed) {
        writing_ = false;
        return {sendError_, boost::system::system_category()};
      }
      if (sent == Sent::All) break;
      lock.unlock();
      sys::waitUntilReady(socket_, false, true, kNoLimit);
      lock.lock();
      if (closed) {
        writing_ = false;
        return asio::error::operation_aborted;
      }
    }
    writing_ = false;
  }
  return {};
}

TLSSocket::Progress TLSSocket::writeAvailable(std::span<const std::string_view> pieces,
                                              const std::atomic<bool>& closed) {
  std::lock_guard lock(mu_);
  writerSends_ = true;
  if (closed) return {.error = asio::error::operation_aborted};
  const auto sendFailure = [this] { return error_code(sendError_, boost::system::system_category()); };
  if (sendError_ != 0) return {.error = sendFailure()};
  // What is held leaves first: records go out in the order they were made.
  if (outputLeft()) {
    const Sent sent = sendQueued();
    if (sent == Sent::Failed) return {.error = sendFailure()};
    if (sent == Sent::SocketFull) return {.error = {}, .taken = 0, .full = true};
  }
  std::size_t total = 0;
  for (const std::string_view p : pieces) total += p.size();
  if (total == 0) return {};
  // A chunk at a time, as write(): no more than that is held encrypted.
  std::span<const std::string_view> rest = pieces;
  std::size_t offset = 0;
  if (const error_code ec = encryptSome(rest, offset)) return {.error = ec};
  std::size_t left = 0;
  for (const std::string_view p : rest) left += p.size();
  const Sent sent = sendQueued();
  if (sent == Sent::Failed) return {.error = sendFailure()};
  return {.error = {}, .taken = total - (left - offset), .full = sent == Sent::SocketFull};
}

bool TLSSocket::outputHeld() {
  std::lock_guard lock(mu_);
  return outputLeft();
}

}  // namespace vortlin
