#pragma once

// Shared helpers of the transfer tests: a private data folder per test, file
// bytes, ids, and running the independent Python references.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sti/arrayx.h"

namespace transfer_test {

typedef sti::arrayx<unsigned char, 16> UID;

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);
// An id whose bytes are first, first + 1, ... first + 15.
UID MakeId(unsigned char first);
std::string IdHex(const UID& id);
// A JSON string literal of the bytes (UTF-8 passes through).
std::string JsonString(const std::string& text);

// The standard output of a shell command; `exitCode` gets its exit status,
// -1 when it could not run or did not exit.
std::string CaptureOutput(const std::string& command, int* exitCode);
// Runs tests/transfer/`script` (with its arguments) under Python with
// `input` on its standard input; returns its standard output and fails the
// test when it exits non-zero.
std::string RunScript(const std::string& script, const std::string& input);
// RunScript of the reference of the stored formats.
std::string RunReference(const std::string& command, const std::string& input);
// xmllint --noout over the file: true when it is well-formed.
bool XmlLintAccepts(const std::string& path);

// Runs `write` in a child process whose file writes may not pass `limit`
// bytes. With `dieAtLimit` the child is killed by the system the moment a
// write reaches the limit (a crash in the middle of writing a file); without
// it the write fails and the child exits with 0 when `write` returned true.
// Returns the child's wait status.
int RunInLimitedChild(const std::function<bool()>& write, long limit, bool dieAtLimit);

// Runs `rewrite` over and over in a child process and kills the child after
// `microseconds`, so that it dies at some point of a rewrite. Fails the test
// unless the child died of that kill.
void KillDuringRewrites(const std::function<void()>& rewrite, long microseconds);

// A folder of its own under /tmp, removed with everything in it on
// destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// A fresh transfer data folder (with "Uploads" and "Downloads") set in the
// library settings for the test's duration; removed afterwards.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::string Path(const std::string& relative) const { return m_folder + "/" + relative; }

  TempFolder m_temp;
  std::string m_folder;
};

}  // namespace transfer_test
