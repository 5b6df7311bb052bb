/*
 * Turns peer events into "|"-separated text and back. Write makes a transfer event, such as
 * "EVENT|1|{id}|3|5", and leaves out a zero value, which Read takes as 0 when the field is absent.
 * Read also accepts a path request of the form "EVENT|2|1|path".
 */
#include "FileTransfer/PeerEvent.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "FileTransfer/StringTools.h"
#include "sti/Logger.h"

using SVTools::StringTools;

std::string CPeerEvent::Write(const sti::arrayx<unsigned char, 16>& package, char code, int value) {
  std::string text = "EVENT|1|{" + StringTools::fid2str(package) + "}|" + code;
  if (value != 0) text += "|" + std::to_string(value);
  return text;
}

namespace {

// The whole field must be a number that fits an int; "5x", an overflow or an empty field gives 0.
int ValueOf(const std::string& field) {
  if (field.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(field.c_str(), &end, 10);
  if (errno != 0 || end == field.c_str() || *end != '\0' || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

}  // namespace

CPeerEvent CPeerEvent::Read(const std::string& text) {
  CPeerEvent event;
  if (text.empty()) return event;
  const std::vector<std::string> fields = StringTools::Split(text, "|");
  if (fields.size() < 2 || fields[0] != "EVENT") return event;
  if (fields[1] == "1") {
    if (fields.size() < 4) {
      LOG_ERROR << "Missing Arguments to xml: " << text;
      return event;
    }
    if (!StringTools::GUIDString2UID(fields[2], event.m_Package)) return event;
    const char code = fields[3].empty() ? 0 : fields[3][0];
    if (code < '1' || code > '7') {
      LOG_ERROR << "Unknown event: " << text;
      return event;
    }
    event.m_Code = code;
    event.m_Value = fields.size() > 4 ? ValueOf(fields[4]) : 0;
    // The kind is set last, so a text refused halfway returns an event that still has its default
    // kind.
    event.m_Kind = eTransfer;
  } else if (fields[1] == "2" && fields.size() >= 4 && fields[2] == "1") {
    event.m_Path = fields[3];
    event.m_Kind = ePathRequest;
  }
  return event;
}
