// Stands in for the application in the launcher's tests. It records which
// program ran and with which arguments in $DROVANA_RECORDER_OUT (the resolved
// program path, then each argument, each ended by a NUL), keeps running for
// 2 s, and then leaves "<out>.done": a launcher that waited for it would only
// end after that file exists.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace
{
bool WriteFile(const std::string& path, const std::string& content)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && written;
}
} // namespace

int main(int argc, char* argv[])
{
    const char* out = std::getenv("DROVANA_RECORDER_OUT");
    if (!out || !*out)
        return 2;
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe));
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof(exe)))
        return 3;

    std::string record(exe, static_cast<size_t>(length));
    record.push_back('\0');
    for (int i = 1; i < argc; ++i) {
        record += argv[i];
        record.push_back('\0');
    }
    // Written aside and renamed, so a reader never sees half a record.
    const std::string temporary = std::string(out) + ".tmp" + std::to_string(getpid());
    if (!WriteFile(temporary, record) || std::rename(temporary.c_str(), out) != 0)
        return 4;

    sleep(2);
    return WriteFile(std::string(out) + ".done", "") ? 0 : 5;
}
