// Starting the built tool on POSIX systems.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "test_files.h"

namespace brimtal::testing {
namespace {

constexpr uid_t k_other_user = 65534;

// What starts a program of the tested build: nothing on the build's own
// machine; under a cross build, the emulator that runs the tests too.
std::vector<std::string> launcher_words() {
#if defined(BRIMTAL_LAUNCHER)
  return {BRIMTAL_LAUNCHER};
#else
  return {};
#endif
}

// Drops root's groups and becomes user and group 65534, in a child process.
bool become_other_user() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(k_other_user) == 0 && ::setuid(k_other_user) == 0;
}

// The copy of the tool that runs as another user: made once, in a
// directory that user may search, and removed when the tests end.
const std::string& tool_for_other_user() {
  static TempDir dir;
  static const std::string path = [] {
    std::string copy = dir.file("brimtal");
    std::filesystem::copy_file(BRIMTAL_EXE, copy);
    if (::chmod(dir.path().c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot open " + copy + " to other users");
    }
    return copy;
  }();
  return path;
}

}  // namespace

bool other_user_can_run(std::string* why) {
  if (::getuid() != 0) return true;  // the tool runs as the caller
  const std::string& tool = tool_for_other_user();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!become_other_user()) ::_exit(2);
    ::_exit(::access(tool.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *why = WIFEXITED(status) && WEXITSTATUS(status) == 2
             ? "cannot become user 65534 here"
             : "user 65534 cannot start " + tool + " (is the temporary directory closed to it?)";
  return false;
}

Process start_tool(const std::vector<std::string>& args, const ToolOptions& options,
                   const std::string& out_path, const std::string& err_path) {
  const bool other_user = options.as_other_user && ::getuid() == 0;
  std::string program = !options.program.empty() ? options.program
                        : other_user             ? tool_for_other_user()
                                                 : BRIMTAL_EXE;
  std::vector<std::string> launcher = launcher_words();
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& word : launcher) argv.push_back(word.data());
  argv.push_back(program.data());
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid != 0) return pid;
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int in = ::open(options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(), O_RDONLY);
  if (out < 0 || err < 0 || in < 0) ::_exit(125);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (options.stdout_kind == ToolOptions::Stdout::closed) ::close(1);
  if (options.stdout_kind == ToolOptions::Stdout::broken_pipe) {
    int ends[2];
    if (::pipe(ends) != 0 || ::dup2(ends[1], 1) < 0) ::_exit(125);
    ::close(ends[0]);  // nobody will read
    ::close(ends[1]);
  }
  if (options.stderr_descriptor >= 0 && ::dup2(options.stderr_descriptor, 2) < 0) ::_exit(125);
  if (options.stderr_to_stdout && ::dup2(1, 2) < 0) ::_exit(125);
  if (options.stderr_broken_pipe) {
    int ends[2];
    if (::pipe(ends) != 0 || ::dup2(ends[1], 2) < 0) ::_exit(125);
    ::close(ends[0]);
    ::close(ends[1]);
  }
  // Everything the tool must cope with by itself starts as it would from a
  // shell: signals at their default actions, unless a test ignores them.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  for (int sig : options.ignored_signals) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.blocked_pending_signal != 0) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, options.blocked_pending_signal);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    ::raise(options.blocked_pending_signal);  // pending, and still so in the tool
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(125);
  // A tool that a test ends by a fault signal leaves no core file among the
  // files the test looks at.
  rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) ::_exit(125);
  if (options.file_size_limit >= 0) {
    rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                 static_cast<rlim_t>(options.file_size_limit)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
  }
  if (options.address_space_limit >= 0) {
    rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                 static_cast<rlim_t>(options.address_space_limit)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
  }
#ifdef BRIMTAL_TEST_SHIM
  if (!options.shim.empty() && (::setenv("LD_PRELOAD", BRIMTAL_TEST_SHIM, 1) != 0 ||
                                ::setenv("BRIMTAL_TEST_SHIM", options.shim.c_str(), 1) != 0)) {
    ::_exit(125);
  }
#endif
#ifdef __linux__
  if (!options.group_file.empty() &&
      (::unshare(CLONE_NEWNS) != 0 ||
       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       ::mount(options.group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)) {
    ::_exit(125);
  }
#endif
  if (other_user && !become_other_user()) ::_exit(125);
  ::execv(argv[0], argv.data());
  ::_exit(126);
}

int wait_tool(Process process) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(process), &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace brimtal::testing
