// Link strings from peers: the file link string, the offline share string,
// and the id and URL texts they carry.
#include <cstdint>
#include <string>

#include "FileTransfer/FileLink.h"
#include "FileTransfer/StringTools.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::text(data, size);
  CFileLink link;
  if (link.FromString(text)) {
    // What was taken must write out again.
    link.ToStringFull();
  }
  unsigned long long user = 0, total = 0;
  unsigned long count = 0;
  CFileLink::UID share;
  std::string name;
  CFileLink::ParseOfflineString(text, user, share, name, total, count);
  CFileLink::MakeOfflineString(user, share, name, total, count);
  SVTools::StringTools::UID id;
  SVTools::StringTools::String2UID(text, id);
  SVTools::StringTools::GUIDString2UID(text, id);
  SVTools::StringTools::URLDecode(text);
  SVTools::StringTools::UrlDecodeString(text);
  return 0;
}
