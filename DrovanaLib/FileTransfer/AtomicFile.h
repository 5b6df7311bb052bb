#pragma once

#include <cstddef>
#include <string>

#include "sti/Status.h"

// Replaces a whole file so that readers, and a process that dies half-way,
// only ever see the old contents or the new ones: the bytes go to a
// temporary file beside it, are flushed to the disk, and the temporary file
// is renamed over the old one. Stateless; callers serialise writers of one
// path (the temporary name is fixed, so a crashed attempt leaves at most one
// stale file, removed by the next write; whatever is found at that name is
// never written through).
class CAtomicFile {
 public:
  // eIOError when any step fails; the old file is then left untouched and
  // the temporary file removed.
  static EStatus Replace(const std::string& path, const void* data, std::size_t length);
  static EStatus Replace(const std::string& path, const std::string& contents) {
    return Replace(path, contents.data(), contents.size());
  }
  // Deletes the file and any leftover temporary file; eSuccess when the
  // file is gone afterwards.
  static EStatus Remove(const std::string& path);
  static std::string TemporaryName(const std::string& path) { return path + ".tmp"; }
};
