/*
 * Starts child programs in two ways. Under the current account, a shared helper prepares stream
 * redirections, signal settings and the argument array for posix_spawnp; its callers either
 * collect the child's standard error through a pipe and wait for it, or return at once. For
 * another account, the parent looks up the user and prepares groups, environment and arguments,
 * then forks, and the child gives up its privileges before the exec. Failures come back as text in
 * a Result.
 */
#ifndef _WIN32
#include "host/posix/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

extern char** environ;

namespace vortlin::posix {
namespace {

// Ties the release of the file actions to scope, so the early return after a failed spawn frees
// them too. Copying is disabled because two owners would destroy the same object twice.
struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

// Meant for messages: arguments are not quoted, so {"a b", "c"} and {"a", "b c"} both give "a b
// c".
std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

// Spawns argv; the child's standard error goes to stderrFd, or /dev/null when -1.
Result<pid_t> spawn(const std::vector<std::string>& argv, int stderrFd) {
  if (argv.empty()) return fail("exec: no program");
  SpawnFileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
  if (stderrFd >= 0) {
    // The copy on descriptor 2 does not inherit close-on-exec, so it survives the exec, while the
    // pipe descriptor that runProgram opened with O_CLOEXEC is closed.
    posix_spawn_file_actions_adddup2(&fa.actions, stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which must stay unchanged until posix_spawnp returns.
  // The list ends with a null pointer, as exec requires.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child starts with default signal dispositions and no blocked signals,
  // whatever this process changed (SIGPIPE ignored, SIGTERM blocked).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa.actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (rc != 0) return fail("exec " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Standard error text as one line: lines trimmed, empty ones dropped, joined by blanks.
std::string oneLine(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  // With "a\n\n b \r\n" the pieces are "a", "", " b \r" and a last empty one at start == size,
  // which gives "a b". Since start becomes end + 1, the loop ends once the piece reaching the end
  // of the text is done.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && std::strchr(" \t\r", line.front())) line.remove_prefix(1);
    while (!line.empty() && std::strchr(" \t\r", line.back())) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out.push_back(' ');
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The environment of this process with the account's own names in place.
std::vector<std::string> environmentFor(const passwd& account) {
  const std::string runtime = "/run/user/" + std::to_string(account.pw_uid);
  const bool hasRuntime = isFolder(runtime);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without "=" makes find return npos, and substr then takes the whole entry as the
    // name.
    const std::string_view name = entry.substr(0, entry.find('='));
    // These values belong to the current account or its session. They are dropped before the new
    // ones are appended, so that no name appears twice with the old value first; MAIL gets no
    // replacement.
    if (name == "HOME" || name == "USER" || name == "LOGNAME" || name == "MAIL" || name == "XDG_RUNTIME_DIR" ||
        name == "DBUS_SESSION_BUS_ADDRESS") {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back(std::string("HOME=") + account.pw_dir);
  env.push_back(std::string("USER=") + account.pw_name);
  env.push_back(std::string("LOGNAME=") + account.pw_name);
  // Without a runtime folder both session variables stay unset, rather than pointing at the
  // caller's session or at a missing path.
  if (hasRuntime) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (::access((runtime + "/bus").c_str(), F_OK) == 0)
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  return env;
}

}  // namespace

Result<> runProgram(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps the write end out of programs that other threads start meanwhile. A stray
  // copy there would hold back end of file and keep the read loop below waiting.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  auto pid = spawn(argv, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail(pid.error());
  }
  std::string errText;
  char buf[4096];
  for (;;) {
    // The pipe is drained before waitpid: a child that writes more than the pipe holds would
    // block, and waiting for it first would deadlock. End of file comes when the last copy of the
    // write end is closed, which is why the parent closes its own right after the spawn.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      errText.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait " + argv[0] + ": " + std::strerror(errno));
  }
  // Status 0 is success even if the program wrote to standard error; that text is then discarded.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string message = oneLine(errText);
  if (!message.empty()) return fail(message);
  if (WIFSIGNALED(status)) return fail(joined(argv) + ": signal: " + strsignal(WTERMSIG(status)));
  return fail(joined(argv) + ": exit status " + std::to_string(WEXITSTATUS(status)));
}

Result<> startProgram(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, -1);
  if (!pid) return fail(pid.error());
  return {};
}

Result<> startProgramAs(const std::vector<std::string>& argv, const std::string& user) {
  if (argv.empty()) return fail("exec: no program");
  passwd entry{};
  passwd* account = nullptr;
  std::vector<char> strings(16384);
  // The pointers inside the passwd entry refer to this buffer, so it must live as long as account
  // is used.
  if (::getpwnam_r(user.c_str(), &entry, strings.data(), strings.size(), &account) != 0 || account == nullptr) {
    return fail("user " + user + ": unknown");
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // count goes in as the capacity and comes out as the number of groups. For an account with 70
  // groups the first call fails and sets count to 70, and the second fills the enlarged vector;
  // with 3 groups the vector is trimmed from 64 to 3 afterwards.
  if (::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count);
  }
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));

  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  const std::vector<std::string> env = environmentFor(*account);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  sigset_t none;
  sigemptyset(&none);

  // The parent returns success once the fork works. A later failure in the child shows up just as
  // its exit status, 126 for the account change or 127 for /dev/null or the exec.
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull < 0) ::_exit(127);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(devnull, fd);
    // Groups first, the user last (after it nothing else may change), and
    // each must hold: no way back to root.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
        ::getuid() != uid || ::geteuid() != uid) {
      ::_exit(126);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return {};
}

}  // namespace vortlin::posix
#endif
