#pragma once

#include <cstdio>
#include <string>

#include "sti/arrayx.h"

namespace SVTools {

// Names of the library's data and temporary files, thin file-system
// wrappers and path texts. Stateless; the folders are read from the
// settings store at each call. Safe on any thread.
class FileTools {
 public:
  typedef sti::arrayx<unsigned char, 16> UID;

  // <temp folder>/<id text>.dat: the temporary file of a download.
  static std::string GetTmpFileName(const UID& id);
  // The same name in the temp folder that the last change replaced.
  static std::string GetOldTmpFileName(const UID& id);
  static std::string GetXmlShortFileName(const UID& id);
  // <data folder>/<subFolder>/<id text>.xml: a package document.
  static std::string GetXmlFileName(const UID& id, const std::string& subFolder);
  static std::string GetDataShortFileName(const UID& id);
  // <data folder>/<subFolder>/<id text>.ddt: a transfer state file.
  static std::string GetDataFileName(const UID& id, const std::string& subFolder);
  // <data folder>/<subFolder>/.packages.idx; creates both folders if missing.
  static std::string GetIndexFileName(const std::string& subFolder);

  // Fills the path and size of the package document named by FileID; true
  // when it exists as a regular file. Works on any file record with the
  // members FileID, sFileName and fileSize.
  template <class FileDetails>
  static bool GetXmlFileDetails(FileDetails& details, const std::string& subFolder) {
    details.sFileName = GetXmlFileName(details.FileID, subFolder);
    details.fileSize = 0;
    const long long size = GetFileSize(details.sFileName);
    if (size < 0) return false;
    details.fileSize = static_cast<unsigned long long>(size);
    return true;
  }

  static FILE* FileOpen(const std::string& path, const char* mode);
  static int FileRemove(const std::string& path);
  static int FileRename(const std::string& from, const std::string& to);
  // The folder is the user's alone (0700): the library's folders name the
  // user's transfers, peers and files.
  static bool CreateNewDirectory(const std::string& path);
  // Whether the open file must not be written in place: a regular file
  // with other names (through a hard link the bytes would reach a file
  // elsewhere) or of another owner (who would receive them).
  static bool IsSharedFile(int fd);
  // Opens `path` to be written in place (read and write, created if
  // missing). A file there that is shared is never written: our name is let
  // go, the file keeps its other names, and the name starts afresh as an
  // empty file of our own (0600), `fresh` set. -1 with errno on failure.
  static int OpenOwnFile(const std::string& path, bool* fresh = nullptr);
  static bool IsDirExist(const std::string& path);
  // A directory does not count as an existing file.
  static bool IsFileExist(const std::string& path);
  // Size of a regular file; -1 when it is missing or not a regular file.
  static long long GetFileSize(const std::string& path);

  static std::string GetShortFileName(const std::string& path);
  static std::string GetPathOnly(const std::string& path);
  static std::string GetFileExtension(const std::string& path);
  static std::string GetFileNameWithoutExt(const std::string& path);
  static std::string GetOrdinalFileName(const std::string& path);
};

}  // namespace SVTools
