/*
 * Checks LookupTimezone against a table of names: names that reach a zone file in the host's
 * database give no error, names that reach no zone file give "unknown time zone" followed by the
 * name, and names that could leave the database directory give "time: invalid location name".
 */
#include "internal/routing/timezone_lookup.h"

#include <gtest/gtest.h>

#include <string>

namespace vlbodvar::internal::routing {
namespace {

// Looked up in the host's tzdata, which the build installs.
TEST(TimezoneLookup, AcceptsZoneFilesOnlyAndRefusesEscapes) {
  struct Case {
    std::string name;
    // An empty expected message means LookupTimezone must return no error for this name.
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"", ""},
      {"UTC", ""},
      {"Local", ""},
      {"Europe/Oslo", ""},
      {"America/Argentina/Buenos_Aires", ""},
      {"Etc/GMT+5", ""},
      {"Mars/Olympus_Mons", "unknown time zone Mars/Olympus_Mons"},
      {"europe/oslo", "unknown time zone europe/oslo"},
      {"Europe", "unknown time zone Europe"},      // a directory
      {"zone.tab", "unknown time zone zone.tab"},  // a text file of the database
      {"tzdata.zi", "unknown time zone tzdata.zi"},
      {"Europe/Oslo/", "unknown time zone Europe/Oslo/"},  // not a directory
      {std::string("Europe/Oslo\0x", 13), std::string("unknown time zone Europe/Oslo\0x", 31)},
      {"../../../etc/passwd", "time: invalid location name"},
      {"Europe/../UTC", "time: invalid location name"},
      {"/usr/share/zoneinfo/UTC", "time: invalid location name"},
      {"\\UTC", "time: invalid location name"},
  };
  // The embedded NUL case builds both strings with explicit lengths, so the NUL and the trailing x
  // stay in the name and in the expected message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Error error = LookupTimezone(c.name);
    // A falsy error is compared as an empty string, so a valid name and an empty expected text
    // match.
    EXPECT_EQ(error ? error.Message() : "", c.error);
  }
}

}  // namespace
}  // namespace vlbodvar::internal::routing
