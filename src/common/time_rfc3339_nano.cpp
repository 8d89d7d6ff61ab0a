#include "common/time_rfc3339_nano.h"

#include <string>

#include <fmt/format.h>

#include "common/time_format.h"

namespace vlbodvar::common {

std::string FormatRfc3339NanoLocal(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Whole seconds toward the past, so a time before 1970 keeps a positive fraction.
  const auto whole = floor<seconds>(time);
  const auto nanos = duration_cast<nanoseconds>(time - whole).count();
  std::string text = FormatRfc3339Local(whole);
  if (nanos == 0) return text;
  std::string fraction = fmt::format(".{:09}", nanos);
  while (fraction.back() == '0') fraction.pop_back();
  // The seconds field ends at index 19 ("YYYY-MM-DDTHH:MM:SS"); the zone follows.
  text.insert(19, fraction);
  return text;
}

}  // namespace vlbodvar::common
