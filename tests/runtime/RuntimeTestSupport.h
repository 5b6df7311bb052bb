/*
 * TempDir owns a folder on disk from construction to destruction; entering it is optional and only
 * records where the destructor must return. The free functions take plain paths, such as those
 * file() builds, and share no state. Both readers give an empty result for a file that cannot be
 * opened, so only fileExists tells missing from empty.
 */
#pragma once

// Helpers shared by the runtime tests: a private temporary folder that can
// serve as working directory, and whole-file reads.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/drovana-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    m_path = made ? made : "/tmp";
  }
  ~TempDir() {
    if (m_chdir) {
      // Leave the folder before deleting it, or the process would be left in a removed directory.
      if (::chdir(m_previous.c_str()) != 0) ADD_FAILURE() << "cannot return to " << m_previous;
    }
    std::string cmd = "rm -rf '" + m_path + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_path;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

  // Makes this folder the working directory until destruction.
  void enter() {
    char buffer[4096];
    m_previous = getcwd(buffer, sizeof buffer) ? buffer : "/";
    ASSERT_EQ(::chdir(m_path.c_str()), 0);
    // Reached only when chdir succeeded, since ASSERT_EQ returns on failure.
    m_chdir = true;
  }

 private:
  std::string m_path;
  std::string m_previous;
  bool m_chdir = false;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Newlines are dropped and a final one adds no entry: "a\n\nb\n" gives "a", "", "b".
inline std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace testsupport
