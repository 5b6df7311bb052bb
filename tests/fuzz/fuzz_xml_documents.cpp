// XML documents: the package document and the service's error document as
// received, and "PendingMessages.xml" as found on disk. The names a package
// document gives its files are made safe as the receiver does it.
#include <cstdint>
#include <string>
#include <vector>

#include "FileTransfer/DownloadFile.h"
#include "FuzzSupport.h"
#include "xmlhelper/XMLHelper.h"

namespace {

// A safe name stays as it is; any other becomes one that is safe.
void CheckSafeSpelling(const std::string& name) {
  const std::string safe = CDownloadFile::SafeFileName(name);
  if (!CDownloadFile::IsSafeFileName(safe)) __builtin_trap();
  if ((safe == name) != CDownloadFile::IsSafeFileName(name)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::text(data, size);
  std::vector<CFileDetails> files;
  CXmlHelper::UID package;
  CXmlHelper::ParseXMLPackage(text, files, package, false);
  for (const CFileDetails& file : files) CheckSafeSpelling(file.sFileName);
  CheckSafeSpelling(text);
  CXmlHelper::ParseXMLPackage(text, files, package, true);
  bool isMailError = false;
  CXmlHelper::ParseErrorXml(text, package, isMailError);

  static fuzz::ScratchFile pending("PendingMessages.xml");
  TPendingDirectLinks direct;
  TPendingUploadLinks uploads;
  if (CXmlHelper::LoadPendingMessages(pending.write(data, size), direct, uploads)) {
    // What was read must be written so that it reads back.
    const std::string again = CXmlHelper::CreatePendingMessagesXml(direct, uploads);
    TPendingDirectLinks directBack;
    TPendingUploadLinks uploadsBack;
    const std::vector<uint8_t> bytes(again.begin(), again.end());
    if (!CXmlHelper::LoadPendingMessages(pending.write(bytes.data(), bytes.size()), directBack,
                                         uploadsBack))
      __builtin_trap();
  }
  return 0;
}
