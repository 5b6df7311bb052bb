#pragma once

#include <ctime>
#include <string>

namespace SVTools {

// Time texts for durations. Stateless; safe on any thread.
class DateTimeTools {
 public:
  static std::string CTimeToStr(time_t time);
  static time_t StrToCTime(std::string& text);
  // "h:mm:ss" from one hour on, else "m:ss".
  static std::string TimeToStr(int seconds);
  // "h:mm:ss" with unpadded hours.
  static std::string FormatTime(int seconds);
};

}  // namespace SVTools
