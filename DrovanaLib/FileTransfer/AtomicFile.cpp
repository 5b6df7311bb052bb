#include "FileTransfer/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

bool WriteAll(int fd, const unsigned char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the rename itself durable; a failure here does not undo it.
void SyncParentFolder(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

EStatus CAtomicFile::Replace(const std::string& path, const void* data, std::size_t length) {
  const std::string temporary = TemporaryName(path);
  // Whatever is at the temporary name (a crashed attempt's leftover, or a
  // link someone put there) goes first, and the file is made anew: never
  // opened through a link, so no write lands outside the data folder.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return eIOError;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return eIOError;
  bool ok = WriteAll(fd, static_cast<const unsigned char*>(data), length);
  ok = ok && ::fdatasync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return eIOError;
  }
  SyncParentFolder(path);
  return eSuccess;
}

EStatus CAtomicFile::Remove(const std::string& path) {
  ::unlink(TemporaryName(path).c_str());
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return eSuccess;
  return eIOError;
}
