/*
 * Splits a number of seconds into hours, minutes and seconds by division and remainder and formats
 * them as text.
 */
#include "FileTransfer/DateTimeTools.h"

#include "FileTransfer/StringTools.h"

namespace SVTools {

namespace {

constexpr int kSecondsPerHour = 3600;
constexpr int kSecondsPerMinute = 60;

std::string TwoDigits(int value) { return (value <= 9 ? "0" : "") + std::to_string(value); }

}  // namespace

std::string DateTimeTools::CTimeToStr(time_t) { return std::string(); }

time_t DateTimeTools::StrToCTime(std::string&) { return 0; }

// 3725 seconds give 1 hour, 2 minutes and 5 seconds, so "1:02:05"; 75 seconds give "1:15".
std::string DateTimeTools::TimeToStr(int seconds) {
  const int hours = seconds / kSecondsPerHour;
  const int minutes = seconds % kSecondsPerHour / kSecondsPerMinute;
  const int rest = seconds % kSecondsPerMinute;
  if (seconds >= kSecondsPerHour) return StringTools::FormatEx("%d:%02d:%02d", hours, minutes, rest);
  return StringTools::FormatEx("%d:%02d", minutes, rest);
}

// Unlike TimeToStr it keeps the hours when they are zero: 75 seconds give "0:01:15".
std::string DateTimeTools::FormatTime(int seconds) {
  const int hours = seconds / kSecondsPerHour;
  const int minutes = seconds % kSecondsPerHour / kSecondsPerMinute;
  const int rest = seconds % kSecondsPerMinute;
  return std::to_string(hours) + ":" + TwoDigits(minutes) + ":" + TwoDigits(rest);
}

}  // namespace SVTools
