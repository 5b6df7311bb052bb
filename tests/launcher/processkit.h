#pragma once

#include <chrono>
#include <string>
#include <vector>

// Runs a program directly (no shell) with the given environment and collects
// its exit status and both output streams. Output goes to files, not pipes: a
// detached child that inherits the streams must not hold up the caller.
struct ProgramResult
{
    int exitStatus = -1; // -1 unless the program ended normally
    std::string out;
    std::string err;
};

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& scratchDir);

// The current environment with NAME=value entries replaced or added.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides);

// The current environment without the named variables.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names);

std::string ReadWholeFile(const std::string& path);

// Polls for a file that another process writes; false when it did not appear
// within limit.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit);

// The recorder's record at path: the program that ran, then its arguments.
std::vector<std::string> ReadRecord(const std::string& path);

// Sends this process's stderr to a file while it lives; Text() ends the capture.
class StderrCapture
{
public:
    explicit StderrCapture(const std::string& path);
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Text();

private:
    void Restore();

    std::string m_path;
    int m_saved = -1;
};

std::vector<std::string> Lines(const std::string& text);
