// `open` for an administrator whose token UAC filters. The admin key lies in
// a folder that only SYSTEM and the Administrators group may open, and a
// filtered token holds the group for denial only, so such an `open` cannot
// read it. It then asks, once, to run itself elevated (ShellExecuteExW
// "runas": the one UAC confirmation). The elevated copy reads the key, gets
// the login link from the agent and hands its result back to the `open` that
// started it, which opens the browser as the user: a browser started
// elevated would read the web with an administrator's rights. An account
// that is no administrator is never asked; its page stays read-only.
//
// The hand-off goes through a pipe named for the waiting process's id, made
// by that process alone (first instance, no remote clients, open to its own
// account only). The elevated copy writes only into the pipe whose server is
// the process that started it, and connects anonymously, so the pipe's
// owner cannot act with the elevated copy's rights.
#pragma once

#include <windows.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace vortlin::win32 {

// Whether this process runs with an administrator's token filtered by UAC:
// one confirmation gives it the full token.
bool mayElevate();

// Runs `open` for `configPath` elevated and returns the text the elevated
// copy handed back. Fails when the user declines the confirmation, when the
// copy cannot start, or when it hands nothing back within a minute.
Result<std::string> runElevatedOpen(const std::string& configPath);

// In an elevated `open`: hands `text` to the `open` that started this one
// and returns true, when that one waits for it; false otherwise (this `open`
// then shows the page itself).
bool handToWaitingOpen(const std::string& text);

// The waiting side of the hand-off, for this process. Safe from one thread.
class HandOffPipe {
 public:
  // The pipe's name for process `pid`.
  static std::wstring nameFor(DWORD pid);
  // Makes the pipe and starts waiting for the writer.
  static Result<HandOffPipe> listen();

  HandOffPipe(HandOffPipe&& other) noexcept;
  HandOffPipe& operator=(HandOffPipe&&) = delete;
  ~HandOffPipe();

  // Everything a writer wrote once it closed the pipe. Fails when `writer`
  // (a process handle; may be null) ends without having connected, or after
  // `limit`.
  Result<std::string> receive(HANDLE writer, std::chrono::milliseconds limit);

 private:
  HandOffPipe(HANDLE pipe, HANDLE connected);
  HANDLE pipe_;
  HANDLE connected_;  // event of the pending connect
  // The pending connect's record: the system writes into it until the
  // connect ends, so it stays where it is when the pipe object moves.
  std::unique_ptr<OVERLAPPED> connect_ = std::make_unique<OVERLAPPED>();
};

// Writes `text` into the hand-off pipe of process `serverPid`, when it
// exists and that process serves it. True when it was written whole.
bool sendToHandOffPipe(DWORD serverPid, const std::string& text);

}  // namespace vortlin::win32
