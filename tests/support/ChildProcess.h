#pragma once

// Helpers for tests that run other programs (stand-ins, antcat): a child
// process with its output in files, stopped and reaped by its owner, and a
// temporary folder removed at the end. Header-only; POSIX.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How many lines of a process's printed text begin with this prefix.
inline int linesStarting(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) n += line.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// A folder for one test's files; removed with everything in it, unless
// DROVANA_KEEP_TMP is set (to look at the files of a failed run).
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::string(DROVANA_BINARY_DIR) + "/tmp-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) m_path = buffer.data();
  }
  ~TempDir() {
    if (!m_path.empty() && !std::getenv("DROVANA_KEEP_TMP")) std::system(("rm -rf '" + m_path + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// One child process; standard output and error go to files. The owner
// stops (SIGTERM, then SIGKILL) and reaps it at the latest on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
               const std::string& stderrPath)
      : m_stdout(stdoutPath), m_stderr(stderrPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }

  // The exit status once the child ended within the time, else -1.
  int wait(int timeoutMs) {
    if (m_pid <= 0) return m_status;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      pid_t done = waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) {
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Asks the child to end, then makes sure it does.
  void stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    if (wait(5000) == -1) {
      kill(m_pid, SIGKILL);
      wait(5000);
    }
  }

  std::string out() const { return readFile(m_stdout); }
  std::string err() const { return readFile(m_stderr); }

  // Waits for a line starting with `prefix` on standard output and returns
  // the rest of it (empty when none came in time).
  std::string waitForLine(const std::string& prefix, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream lines(out());
      std::string line;
      while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
  }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
  std::string m_stdout;
  std::string m_stderr;
};

// The handshake-server stand-in (with its relay when asked), listening on
// 127.0.0.1 at a port the system chose.
class HandshakeServer {
 public:
  HandshakeServer(const TempDir& dir, const std::vector<std::string>& options, const std::string& name = "hs")
      : m_process(arguments(options), dir.file(name + ".out"), dir.file(name + ".err")) {
    std::string port = m_process.waitForLine("PORT ", 60000);
    m_port = port.empty() ? 0 : static_cast<unsigned short>(std::atoi(port.c_str()));
  }
  unsigned short port() const { return m_port; }
  ChildProcess& process() { return m_process; }

 private:
  static std::vector<std::string> arguments(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {DROVANA_PYTHON,
                                     std::string(DROVANA_SOURCE_DIR) + "/tests/standins/ant_handshake_server.py",
                                     "--lifetime", "900"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  ChildProcess m_process;
  unsigned short m_port = 0;
};

}  // namespace testsupport
