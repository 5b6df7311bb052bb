#include "FileTransfer/FileHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "FileTransfer/FileTools.h"

CFileHandler::CFileHandler(bool write, const std::string& name)
    : m_name(name), m_bWrite(write), m_pFile(nullptr) {}

CFileHandler::~CFileHandler() { Close(); }

CFileHandler::CFileHandler(CFileHandler&& other) noexcept
    : m_name(std::move(other.m_name)), m_bWrite(other.m_bWrite), m_pFile(other.m_pFile) {
  other.m_pFile = nullptr;
}

CFileHandler& CFileHandler::operator=(CFileHandler&& other) noexcept {
  if (this != &other) {
    Close();
    m_name = std::move(other.m_name);
    m_bWrite = other.m_bWrite;
    m_pFile = other.m_pFile;
    other.m_pFile = nullptr;
  }
  return *this;
}

bool CFileHandler::open() {
  Close();
  // A write handle is opened for reading too, so it reads back what it
  // wrote whether or not the file existed before.
  if (!m_bWrite) {
    m_pFile = std::fopen(m_name.c_str(), "rb");
    return m_pFile != nullptr;
  }
  // Written only as a file of its own: never through a symbolic link at its
  // name, nor in place through a file with other names or another owner (the
  // bytes would reach that file). Such a file is let go and the name starts
  // afresh; the download sees the shorter file and fetches the rest again.
  const int fd = SVTools::FileTools::OpenOwnFile(m_name);
  if (fd < 0) return false;
  m_pFile = ::fdopen(fd, "r+b");
  if (m_pFile == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  return true;
}

void CFileHandler::Close() {
  if (m_pFile != nullptr) {
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }
}

void CFileHandler::SetName(const std::string& name) {
  if (name == m_name) return;
  Close();
  m_name = name;
}

bool CFileHandler::Ready() { return m_pFile != nullptr || open(); }

CFileHandler::operator bool() { return Ready(); }

int CFileHandler::setFilePointer(unsigned long long position) {
  if (!Ready()) return -1;
  if (position > static_cast<unsigned long long>(std::numeric_limits<off_t>::max())) return -1;
  return fseeko(m_pFile, static_cast<off_t>(position), SEEK_SET);
}

unsigned int CFileHandler::Read(unsigned long long position, unsigned int length,
                                unsigned char* buffer) {
  if (length == 0 || setFilePointer(position) != 0) return 0;
  return static_cast<unsigned int>(std::fread(buffer, 1, length, m_pFile));
}

unsigned int CFileHandler::Write(unsigned long long position, unsigned int length,
                                 const unsigned char* data) {
  if (length == 0 || setFilePointer(position) != 0) return 0;
  return static_cast<unsigned int>(std::fwrite(data, 1, length, m_pFile));
}

EStatus CFileHandler::Flush() {
  if (m_pFile == nullptr) return eSuccess;  // nothing buffered
  if (std::fflush(m_pFile) != 0 || std::ferror(m_pFile) != 0) {
    std::clearerr(m_pFile);
    return eIOError;
  }
  return eSuccess;
}

bool CFileHandler::GetStamp(unsigned long long& size, long long& modifiedNs) const {
  struct stat info;
  if (m_pFile == nullptr || ::fstat(fileno(m_pFile), &info) != 0) return false;
  size = static_cast<unsigned long long>(info.st_size);
  modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return true;
}

int CFileHandler::Remove() { return std::remove(m_name.c_str()); }

void CFileHandler::Relocate(std::string name) {
  Close();
  std::rename(m_name.c_str(), name.c_str());
  m_name = std::move(name);
}
