/*
 * Maps a file of fixed-size records behind a header into shared memory, creating it zero-filled if
 * absent. The constructor does all the work through Open and keeps the outcome in m_status; the
 * getters then derive addresses and counts from the mapping.
 */
#include "sti/FileMap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace sti {

CFileMap::CFileMap(const CFileAssist& file, int recordSize, int recordCount, int headerSize, bool& created)
    : m_descriptor(-1),
      m_length(0),
      m_address(nullptr),
      m_name(file.GetName()),
      m_recordSize(recordSize),
      m_headerSize(headerSize),
      m_status(eSuccess) {
  created = false;
  m_status = Open(recordCount, created);
}

EStatus CFileMap::Open(int recordCount, bool& created) {
  if (m_recordSize <= 0 || recordCount < 0 || m_headerSize < 0) return eInvalidParam;
  // Computed in long long so that large counts cannot overflow before the INT_MAX test. A header
  // of 16 and 100 records of 32 bytes give 3216.
  const long long wanted = static_cast<long long>(m_headerSize) + static_cast<long long>(m_recordSize) * recordCount;
  if (wanted <= 0 || wanted > INT_MAX) return eInvalidParam;

  struct stat status;
  const bool exists = ::stat(m_name.c_str(), &status) == 0;
  if (exists) {
    // A file of another size holds records of another layout: mapping it
    // would misread them.
    if (static_cast<long long>(status.st_size) != wanted) return eInvalidParam;
    m_length = static_cast<int>(wanted);
  } else {
    // O_EXCL makes this fail if the file has appeared since the stat call.
    const int fd = ::open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return eIOError;
    m_length = static_cast<int>(wanted);
    const unsigned char zero = 0;
    // Writing only the last byte sets the full size, and the gap before it reads as zeros.
    const bool sized = ::pwrite(fd, &zero, 1, static_cast<off_t>(m_length - 1)) == 1;
    ::close(fd);
    if (!sized) {
      // Leave no file of the wrong size behind.
      ::unlink(m_name.c_str());
      m_length = 0;
      return eIOError;
    }
    created = true;
  }

  m_descriptor = ::open(m_name.c_str(), O_RDWR);
  if (m_descriptor < 0) return eIOError;
  void* address = ::mmap(nullptr, static_cast<size_t>(m_length), PROT_READ | PROT_WRITE, MAP_SHARED, m_descriptor, 0);
  if (address == MAP_FAILED) {
    std::fprintf(stderr, "mmap failed: %s\n", std::strerror(errno));
    return eIOError;
  }
  // Stored only on success: MAP_FAILED is not null, and the getters and destructor test for null.
  m_address = address;
  return eSuccess;
}

CFileMap::~CFileMap() {
  if (m_address != nullptr) ::munmap(m_address, static_cast<size_t>(m_length));
  if (m_descriptor >= 0) ::close(m_descriptor);
}

void* CFileMap::GetDataAddress() const {
  return m_address != nullptr ? static_cast<unsigned char*>(m_address) + m_headerSize : nullptr;
}

void* CFileMap::GetEnd() const {
  return m_address != nullptr ? static_cast<unsigned char*>(m_address) + m_length : nullptr;
}

int CFileMap::GetNumEntries() const {
  // The constructor stores a rejected record size as well, so the division needs this guard.
  if (m_recordSize <= 0 || m_length < m_headerSize) return 0;
  return (m_length - m_headerSize) / m_recordSize;
}

}  // namespace sti
