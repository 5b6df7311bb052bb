/*
 * Gives the transfer tests their file, hex and JSON helpers, a way to run outside programs, and
 * children that die or fail while writing. A reference run stores its input in a temporary file,
 * lets the shell feed that file to a Python script and returns what the script prints. The crash
 * helpers fork, so the callback changes a copy of the test's memory, and the parent learns of it
 * through the files and the wait status. The fixture makes its folder first and then points the
 * library settings at it.
 */
#include "TransferTestSupport.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "main/SVService.h"
#include "support/ChildProcess.h"

namespace transfer_test {

std::string ReadFileBytes(const std::string& path) { return testsupport::readFile(path); }

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // An unsigned char keeps the index in range for bytes from 0x80 up: 0xF1 gives the digits 15 and
  // 1, so "f1".
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  // A last unpaired digit is dropped: "abc" yields the single byte 0xAB. Two characters that do
  // not start a hex number make std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

UID MakeId(unsigned char first) {
  UID id;
  // The cast wraps past 255, so a seed of 0xF8 gives f8 to ff followed by 00 to 07.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(first + i);
  return id;
}

std::string IdHex(const UID& id) {
  return ToHex(std::string(reinterpret_cast<const char*>(id.data()), 16));
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string CaptureOutput(const std::string& command, int* exitCode) {
  *exitCode = -1;
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) *exitCode = WEXITSTATUS(status);
  return output;
}

std::string RunScript(const std::string& script, const std::string& input) {
  char inputName[] = "/tmp/transfer-ref-XXXXXX";
  const int fd = mkstemp(inputName);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  close(fd);
  WriteFileBytes(inputName, input);
  const std::string line = std::string(DROVANA_PYTHON) + " " + DROVANA_SOURCE_DIR + "/tests/transfer/" + script +
                           " < " + inputName;
  int exitCode = -1;
  const std::string output = CaptureOutput(line, &exitCode);
  EXPECT_EQ(exitCode, 0) << "reference failed: " << line;
  unlink(inputName);
  return output;
}

std::string RunReference(const std::string& command, const std::string& input) {
  return RunScript("persist_reference.py " + command, input);
}

bool XmlLintAccepts(const std::string& path) {
  const std::string line = "xmllint --noout '" + path + "' 2>&1";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int RunInLimitedChild(const std::function<bool()>& write, long limit, bool dieAtLimit) {
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  if (child == 0) {
    // The default action of SIGXFSZ dumps core, so core files are switched off before the child
    // can die of it.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(SIGXFSZ, dieAtLimit ? SIG_DFL : SIG_IGN);
    rlimit size{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    setrlimit(RLIMIT_FSIZE, &size);
    // _exit skips the exit handlers and stdio buffers that the child inherited from the test
    // process.
    _exit(write() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

void KillDuringRewrites(const std::function<void()>& rewrite, long microseconds) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) rewrite();
  }
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TempFolder::TempFolder() {
  char name[] = "/tmp/drovana-transfer-XXXXXX";
  const char* made = mkdtemp(name);
  EXPECT_NE(made, nullptr);
  if (made != nullptr) m_path = made;
}

TempFolder::~TempFolder() {
  if (m_path.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(m_path, error);
  if (error) ADD_FAILURE() << "cannot remove " << m_path << ": " << error.message();
}

void DataFolderTest::SetUp() {
  // Stops here when no folder could be made; with an empty path the next lines would address
  // /Uploads and /Downloads in the root directory.
  ASSERT_FALSE(m_temp.path().empty());
  m_folder = m_temp.path();
  std::filesystem::create_directory(m_folder + "/Uploads");
  std::filesystem::create_directory(m_folder + "/Downloads");
  SMSetAppDataDataDir(m_folder.c_str());
}

}  // namespace transfer_test
