// Fuzz targets without the fuzzing engine: `<program> <target> <inputs...>`
// runs the target's function once on each input (files, or folders whose
// files are read in name order), as the engine would hand them over, and
// fails when any of them fails (a sanitizer's report, a crash). Any compiler
// builds it, so the seeds of every target are a test of each build that has
// the target's code. The targets of one program and their names are in
// ReplayTargets.h.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ReplayTargets.h"

namespace {

namespace fs = std::filesystem;

bool ListReplayInputs(const char* argument, std::vector<fs::path>& inputs)
{
    std::error_code error;
    const fs::path path(argument);
    if (fs::is_regular_file(path, error)) {
        inputs.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, error))
        return false;
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(path, error))
        if (entry.is_regular_file(error))
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return !error;
}

bool ReadReplayInput(const fs::path& path, std::vector<char>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    char block[65536];
    size_t count;
    while ((count = std::fread(block, 1, sizeof block, file)) > 0)
        bytes.insert(bytes.end(), block, block + count);
    const bool read = std::ferror(file) == 0;
    std::fclose(file);
    return read;
}

}  // namespace

int main(int argc, char** argv)
{
    const fuzz::ReplayTarget* const targets = fuzz::kReplayTargets;
    const fuzz::ReplayTarget* target = nullptr;
    for (size_t i = 0; i < fuzz::kReplayTargetCount; ++i)
        if (argc > 1 && std::string(argv[1]) == targets[i].name)
            target = &targets[i];
    if (target == nullptr) {
        std::fprintf(stderr, "usage: %s <target> <input file or folder>...; the targets:", argv[0]);
        for (size_t i = 0; i < fuzz::kReplayTargetCount; ++i)
            std::fprintf(stderr, " %s", targets[i].name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    if (target->initialize != nullptr)
        target->initialize(&argc, &argv);
    std::vector<fs::path> inputs;
    for (int i = 2; i < argc; ++i) {
        if (!ListReplayInputs(argv[i], inputs)) {
            std::fprintf(stderr, "%s: no such input file or folder\n", argv[i]);
            return 2;
        }
    }
    // A replay of nothing would pass whatever the target does.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 2;
    }
    for (const fs::path& input : inputs) {
        std::vector<char> bytes;
        if (!ReadReplayInput(input, bytes)) {
            std::fprintf(stderr, "%s: cannot be read\n", input.c_str());
            return 2;
        }
        // Named first: a crash's output ends with the input that caused it.
        std::printf("input %s (%zu bytes)\n", input.c_str(), bytes.size());
        std::fflush(stdout);
        // A buffer of the input's own size, as the engine gives it, so that a
        // sanitizer sees a read past its end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        target->testOneInput(exact.get(), bytes.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
