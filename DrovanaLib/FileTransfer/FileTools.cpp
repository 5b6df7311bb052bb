/*
 * Builds the paths of temporary, package and state files from ids and folders, wraps a few
 * file-system calls and takes path texts apart. The path builders join their parts with "/" and,
 * apart from GetIndexFileName, touch nothing on disk. OpenOwnFile relies on IsSharedFile to decide
 * whether the file at a name may be written in place or must give way to a new one.
 * GetOrdinalFileName builds on two of the text helpers to number a name.
 */
#include "FileTransfer/FileTools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "FileTransfer/StringTools.h"
#include "main/SettingsManager.h"

namespace SVTools {

namespace {

const char kTmpExtension[] = ".dat";
const char kXmlExtension[] = ".xml";
const char kDataExtension[] = ".ddt";
const char kIndexFileName[] = ".packages.idx";

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

std::string DataFolder() { return CSettingsManager::Singleton::Instance()->m_AppDataDataDir.Get(); }

}  // namespace

std::string FileTools::GetTmpFileName(const UID& id) {
  return Join(CSettingsManager::Singleton::Instance()->m_TempDirectory.Get(), StringTools::fid2str(id) + kTmpExtension);
}

std::string FileTools::GetOldTmpFileName(const UID& id) {
  return Join(CSettingsManager::Singleton::Instance()->m_OldTempDirectory.Get(), StringTools::fid2str(id) + kTmpExtension);
}

std::string FileTools::GetXmlShortFileName(const UID& id) { return StringTools::fid2str(id) + kXmlExtension; }

std::string FileTools::GetXmlFileName(const UID& id, const std::string& subFolder) {
  return Join(Join(DataFolder(), subFolder), GetXmlShortFileName(id));
}

std::string FileTools::GetDataShortFileName(const UID& id) { return StringTools::fid2str(id) + kDataExtension; }

std::string FileTools::GetDataFileName(const UID& id, const std::string& subFolder) {
  return Join(Join(DataFolder(), subFolder), GetDataShortFileName(id));
}

std::string FileTools::GetIndexFileName(const std::string& subFolder) {
  const std::string dataFolder = DataFolder();
  const std::string folder = Join(dataFolder, subFolder);
  // A failure shows later, when the index file itself cannot be opened.
  if (!IsDirExist(dataFolder)) CreateNewDirectory(dataFolder);
  // mkdir makes one level at a time, so the data folder has to come before its subfolder.
  if (!IsDirExist(folder)) CreateNewDirectory(folder);
  return Join(folder, kIndexFileName);
}

FILE* FileTools::FileOpen(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

int FileTools::FileRemove(const std::string& path) { return std::remove(path.c_str()); }

int FileTools::FileRename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

bool FileTools::CreateNewDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

// A failed fstat counts as shared, so in doubt the file is not written. Only regular files are
// judged; a pipe or device gives false. A link count of 0, left when the name was removed after
// the open, also counts as shared.
bool FileTools::IsSharedFile(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return true;
  return S_ISREG(info.st_mode) && (info.st_nlink != 1 || info.st_uid != ::geteuid());
}

// A file that is not shared keeps its contents, since nothing truncates it. O_NOFOLLOW makes the
// open fail when the last part of the path is a symbolic link. `fresh` reports only a replacement:
// a file created because none existed leaves it false.
int FileTools::OpenOwnFile(const std::string& path, bool* fresh) {
  if (fresh != nullptr) *fresh = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 || !IsSharedFile(fd)) return fd;
  ::close(fd);
  // A name that vanished since the open needs no unlinking, so ENOENT goes on to the exclusive
  // open.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  // Exclusive: whatever is put at the name meanwhile is refused, not used.
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && fresh != nullptr) *fresh = true;
  return fd;
}

bool FileTools::IsDirExist(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileTools::IsFileExist(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

long long FileTools::GetFileSize(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<long long>(info.st_size);
}

// Text without "/" gives an empty name, not the text itself: "/d/a.txt" gives "a.txt", but "a.txt"
// gives "".
std::string FileTools::GetShortFileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

std::string FileTools::GetPathOnly(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FileTools::GetFileExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

// Keeps the folder and drops only the last extension: "/d/a.tar.gz" gives "/d/a.tar".
std::string FileTools::GetFileNameWithoutExt(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(0, dot);
}

// "/d/a.txt" gives "/d/a(1).txt", and that gives "/d/a(2).txt". The disk is not consulted, so a
// caller that needs a free name must test the result.
std::string FileTools::GetOrdinalFileName(const std::string& path) {
  const std::string name = GetFileNameWithoutExt(path);
  const std::string extension = GetFileExtension(path);
  const size_t open = name.rfind('(');
  const size_t close = name.rfind(')');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    const int ordinal = std::atoi(name.c_str() + open + 1);
    // A negative number is not taken as an ordinal: "a(-2).txt" falls through and becomes
    // "a(-2)(1).txt".
    if (ordinal >= 0) {
      // "name(4)" becomes "name(5)": the number between the brackets moves on.
      return name.substr(0, open + 1) + std::to_string(static_cast<long long>(ordinal) + 1) +
             name.substr(close) + "." + extension;
    }
  }
  return name + "(1)" + "." + extension;
}

}  // namespace SVTools
