// XML documents: the package document and the service's error document as
// received, and "PendingMessages.xml" as found on disk.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "xmlhelper/XMLHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::text(data, size);
  std::vector<CFileDetails> files;
  CXmlHelper::UID package;
  CXmlHelper::ParseXMLPackage(text, files, package, false);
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
