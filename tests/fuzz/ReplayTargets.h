#pragma once

// The fuzz targets of one replay program (ReplayMain.cpp): each target's
// source is compiled with its entry points renamed after it (the build
// writes a file per target that does so), and the table of them is written
// by the build too (CMakeLists.txt).

#include <cstddef>
#include <cstdint>

namespace fuzz {

struct ReplayTarget {
    const char* name;
    int (*testOneInput)(const uint8_t* data, size_t size);
    // Null for a target that prepares nothing.
    int (*initialize)(int* argc, char*** argv);
};

extern const ReplayTarget kReplayTargets[];
extern const size_t kReplayTargetCount;

}  // namespace fuzz
