// TLS with OpenSSL directly on a non-blocking socket, read and written by
// the calling threads (the direct engine of link/transport.h). No I/O thread: a
// reader and a writer may call at the same time, and OpenSSL, which allows
// one thread at a time in an SSL object, is entered only under a mutex that
// is never held while waiting for the socket.
//
// Encrypted output goes to a queue that whoever holds the mutex sends without
// waiting; so a read that must answer (an alert, a key update) never waits
// for the socket to take it, and records leave in the order they were made.
// A writer waits (unlocked) until the queue it filled is sent; a reader
// waits for data, and also for room to send when output is left and no
// writer is there to send it. A writer that never waits (writeAvailable)
// sends what is held when its own loop finds the socket writable. Reads go
// through a 64 KiB input buffer, so one receive brings many records. Idle,
// the session holds no buffers.
//
// Failures are reported as Boost.Asio's ssl::stream reports them, so both
// ways of running TLS read the same to their callers: asio::error::eof (the
// peer's close_notify), ssl::error::stream_truncated (the socket ended
// without one), a system error of the socket, an error of the SSL category
// (OpenSSL's reason), asio::error::timed_out (the handshake's time ran out),
// asio::error::operation_aborted (`closed` was found set).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sys/socket_io.h"

namespace vortlin {

class TLSSocket {
 public:
  // Uses `ssl` (set up by the caller: context, names to check) on `socket`,
  // which stays the caller's to close, after this object is gone.
  // REQUIRES: `socket` is connected and nothing was read or written on it yet.
  TLSSocket(SSL* ssl, sys::SocketHandle socket);
  ~TLSSocket();  // frees the SSL object
  TLSSocket(const TLSSocket&) = delete;
  TLSSocket& operator=(const TLSSocket&) = delete;

  SSL* ssl() const noexcept { return ssl_; }

  enum class Role { Client, Server };
  // The handshake, with everything it sends handed to the socket, before
  // `deadline` (else asio::error::timed_out). On failure OpenSSL's alert is
  // sent if the socket takes it at once.
  // REQUIRES: called once, before any read or write.
  boost::system::error_code handshake(Role role, std::chrono::steady_clock::time_point deadline);

  // The same handshake for a caller that waits for the socket itself (an
  // event loop): beginHandshake() once, then continueHandshake() until it
  // reports `done` or an error, waiting in between for what it asks.
  struct HandshakeStep {
    boost::system::error_code error;  // failed (the alert sent if the socket took it)
    bool done = false;                // finished, and all it made was sent
    bool wantRead = false;            // wait until the socket is readable
    bool wantWrite = false;           // wait until the socket is writable
  };
  // REQUIRES: called once, before any read or write.
  void beginHandshake(Role role);
  // Never waits. REQUIRES: beginHandshake() was called; not yet done or failed.
  HandshakeStep continueHandshake();

  // Reads between 1 and `n` bytes, waiting until some are there.
  // REQUIRES: one reader at a time.
  std::pair<boost::system::error_code, std::size_t> readSome(char* dst, std::size_t n, const std::atomic<bool>& closed);

  // What readAvailable achieved: bytes, a failure (as readSome's), or
  // `wouldBlock`: no decrypted byte is there and no whole record is held
  // either, so the socket must become readable first.
  struct Available {
    boost::system::error_code error;
    std::size_t bytes = 0;
    bool wouldBlock = false;
  };
  // Reads between 1 and `n` bytes without waiting for the peer: a record
  // that has not wholly arrived is never waited for. Output the read made
  // (an alert, a key update's answer) is sent before it returns, waiting for
  // room as a write does when no writer is there to send it.
  // REQUIRES: one reader at a time.
  Available readAvailable(char* dst, std::size_t n, const std::atomic<bool>& closed);
  // Encrypts every piece in order and waits until the socket has taken it
  // all, a chunk of 128 KiB at a time.
  // REQUIRES: one writer at a time.
  boost::system::error_code write(std::span<const std::string_view> pieces, const std::atomic<bool>& closed);

  // What writeAvailable achieved: a failure (as write's), or `taken` bytes
  // of the pieces encrypted, and `full`: encrypted output is held that the
  // socket did not take.
  struct Progress {
    boost::system::error_code error;
    std::size_t taken = 0;
    bool full = false;
  };
  // Never waits: sends what is held first, then encrypts up to a chunk of
  // `pieces` from their start and sends what the socket takes. Once called,
  // the caller owns the sending of held output: reads no longer wait for
  // room to send what they make, and outputHeld() tells when a call (with
  // nothing to add) must send it once the socket is writable.
  // REQUIRES: one writer, using only this.
  Progress writeAvailable(std::span<const std::string_view> pieces, const std::atomic<bool>& closed);
  bool outputHeld();

 private:
  enum class Sent { All, SocketFull, Failed };
  friend struct TLSSocketBio;

  // One SSL read, mu_ held; `wouldBlock` also when the read left output
  // that the socket did not take and no writer will send (`leftToSend`).
  struct Attempt {
    Available outcome;
    bool leftToSend = false;
  };
  Attempt readOnce(char* dst, std::size_t n);
  // What the last SSL call's result `err` means, as described at the top.
  boost::system::error_code failure(int err) const;
  // Encrypts into out_ up to a chunk of `pieces` from `offset` in the first,
  // small pieces gathered into full records, and moves both past it.
  boost::system::error_code encryptSome(std::span<const std::string_view>& pieces, std::size_t& offset);
  boost::system::error_code encryptOne(std::string_view bytes);
  // Makes room in out_ for `plaintext` bytes once they are sealed, so that
  // a chunk grows the queue once, not record after record (each growth
  // copying what it already holds). REQUIRES: mu_ held.
  void reserveOutput(std::size_t plaintext);
  // Sends what out_ holds, without waiting. REQUIRES: mu_ held.
  Sent sendQueued();
  bool outputLeft() const noexcept { return sent_ < out_.size(); }

  SSL* const ssl_;
  const sys::SocketHandle socket_;
  std::mutex mu_;    // held only inside SSL calls and sends that never wait
  std::string out_;  // encrypted output; out_[sent_, end) is still to send
  std::size_t sent_ = 0;
  bool writing_ = false;        // a writer is sending out_ and will finish it
  bool writerSends_ = false;    // writeAvailable's caller sends whatever is held
  bool ended_ = false;          // the socket's end of stream was read
  int receiveError_ = 0;        // the socket's error on the last receive
  int sendError_ = 0;           // the socket's error when sending failed; out_ is dropped then
  std::string gathered_;        // small pieces joined into one record (the writer's)
  std::unique_ptr<char[]> in_;  // received, not yet given to OpenSSL: in_[inStart_, inEnd_); guarded by mu_
  std::size_t inStart_ = 0;
  std::size_t inEnd_ = 0;
};

}  // namespace vortlin
