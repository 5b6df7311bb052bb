/*
 * Helpers for tests that start programs and look at what they leave behind. RunProgram takes a
 * complete environment, which EnvironmentWith or EnvironmentWithout derives from the test's own,
 * and collects exit status and output through files in a scratch directory. ReadRecord and Lines
 * cut such text into fields, and WaitForFile covers files that appear after a program has ended.
 * StderrCapture instead redirects this process's own standard error for a while.
 */
#include "processkit.h"

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace
{
// The pointers borrow the strings' memory, so the vector passed in must outlive the result and
// stay unchanged.
std::vector<char*> CStrings(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (const std::string& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    // posix_spawn finds the end of both arrays by this null pointer.
    pointers.push_back(nullptr);
    return pointers;
}

std::string NameOf(const std::string& entry)
{
    // Without an equals sign find gives npos and the whole entry is the name, so "PATH=/bin" and
    // plain "PATH" both yield "PATH".
    return entry.substr(0, entry.find('='));
}
} // namespace

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Output goes to files, not pipes, so a descendant that outlives the program and keeps them open
// does not hold up the return. The file names are fixed: runs that overlap need different scratch
// directories.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& scratchDir)
{
    ProgramResult result;
    const std::string outPath = scratchDir + "/run.out";
    const std::string errPath = scratchDir + "/run.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args = CStrings(argv);
    std::vector<char*> envp = CStrings(env);
    pid_t pid = -1;
    // Does not search PATH: argv must not be empty and its first element has to be a path.
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A program ended by a signal leaves exitStatus at its initial value, as a failed spawn does.
    if (waited == pid && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    return result;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides)
{
    std::vector<std::string> names;
    for (const std::string& entry : overrides)
        names.push_back(NameOf(entry));
    // The inherited entries go first, or a name would stand twice in the environment.
    std::vector<std::string> env = EnvironmentWithout(names);
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool dropped = false;
        for (const std::string& name : names)
            dropped = dropped || NameOf(text) == name;
        if (!dropped)
            env.push_back(text);
    }
    return env;
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> ReadRecord(const std::string& path)
{
    std::vector<std::string> fields;
    std::istringstream stream(ReadWholeFile(path));
    // Fields end with a NUL byte, so they may hold line breaks; "a\0\0" gives "a" and an empty
    // field.
    for (std::string field; std::getline(stream, field, '\0');)
        fields.push_back(field);
    return fields;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

StderrCapture::StderrCapture(const std::string& path)
    : m_path(path)
{
    // Text still buffered belongs to the old target and has to leave before descriptor 2 changes.
    std::fflush(stderr);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0)
        return;
    m_saved = dup(2);
    dup2(file, 2);
    close(file);
}

StderrCapture::~StderrCapture()
{
    Restore();
}

void StderrCapture::Restore()
{
    if (m_saved < 0)
        return;
    std::fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    // Makes a second call do nothing, so the destructor may follow Text().
    m_saved = -1;
}

std::string StderrCapture::Text()
{
    // Restoring first flushes what is still buffered into the file; it also ends the capture.
    Restore();
    return ReadWholeFile(m_path);
}
