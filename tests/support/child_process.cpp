#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vantrel::testing {
namespace {

// A loopback port held bound but not listening, so that a connection to it
// is refused at once for as long as the socket stays open.
int bind_closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  if (fd < 0) return -1;
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return ntohs(address.sin_port);
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& home, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  vars["HOME"] = home.string();
  // A program under test never takes the browser extension's real port.
  vars["VANTREL_LISTENER_PORT"] = "0";
  if (env.count("VANTREL_OLLAMA_PORT") == 0) {
    closed_port_fd_ = bind_closed_port();
    if (const int port = port_of(closed_port_fd_); port > 0) vars["VANTREL_OLLAMA_PORT"] = std::to_string(port);
  }
  // The session's own folders stay out of reach too: the desktop program's
  // single-instance socket, autostart entry and web caches all land below
  // the test's home (a missing runtime folder falls back to the data folder).
  vars["XDG_RUNTIME_DIR"] = (home / "run").string();
  vars["XDG_CONFIG_HOME"] = (home / ".config").string();
  vars["XDG_CACHE_HOME"] = (home / ".cache").string();
  vars["XDG_DATA_HOME"] = (home / ".local/share").string();
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : vars) env_texts.push_back(k + "=" + v);
  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());

  // Everything the child needs is made before the fork: the test process has
  // other threads, so the child may only make async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : argv_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int out_fd = ::open((output_dir_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open((output_dir_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot make the child's output files");

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // The test runner may have blocked or ignored signals; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (closed_port_fd_ >= 0) ::close(closed_port_fd_);
}

void ChildProcess::send_signal(int signal) const { ::kill(pid_, signal); }

std::string ChildProcess::out() const { return read_file(output_dir_.path() / "out"); }
std::string ChildProcess::err() const { return read_file(output_dir_.path() / "err"); }

std::optional<ChildResult> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  ChildResult result;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = out();
  result.err = err();
  return result;
}

}  // namespace vantrel::testing
