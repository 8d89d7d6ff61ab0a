/*
 * Tests ReadVessaVersion on model files written to a temp dir. The text after a recognized prefix
 * becomes a lowercase version such as "2v1", with a missing minor filled as "v0". Unrecognized,
 * empty or unreadable input falls back to "1v0" and logs one warning.
 */
#include "internal/system/vessa.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::system {
namespace {

using testing::LogCapture;

TEST(ReadVessaVersionTest, ModelFileTexts) {
  struct Case {
    const char* text;
    const char* vessa;
    const char* warning;  // the expected warning, or nullptr
  };
  // For example, "VESSA-2V1-REV3" yields "2v1" (case folded, "-REV3" dropped), and
  // "vessa-tmp-v2-x" yields "2v0"; surrounding whitespace is trimmed first.
  const Case cases[] = {
      {"VESSA-2V1-REV3\n", "2v1", nullptr},
      {"Vessa-V3", "3v0", nullptr},
      {"safe-1v0", "1v0", nullptr},
      {"vessa-tmp-v2-x", "2v0", nullptr},
      {"  vessa-1v0  \n", "1v0", nullptr},
      {"vessa-v", "v", nullptr},
      {"vessa-", "1v0", "vessa: empty vessa name 'vessa-'"},
      {"vessa--rev", "1v0", "vessa: empty vessa name 'vessa--rev'"},
      {"hub-1v0", "1v0", "vessa: invalid model prefix 'hub-1v0'"},
      {"", "1v0", "vessa: invalid model prefix ''"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    dir.Write("casabox.model", c.text);
    LogCapture logs;
    EXPECT_EQ(ReadVessaVersion(dir / "casabox.model"), c.vessa) << c.text;
    if (c.warning != nullptr) {
      const auto lines = logs.WithMessage(c.warning);
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_EQ(lines[0]["level"], "warning");
    } else {
      // Successful parses log nothing at all.
      EXPECT_TRUE(logs.Lines().empty()) << c.text;
    }
  }
}

TEST(ReadVessaVersionTest, MissingModelFileFallsBackWithAWarning) {
  testing::TempDir dir;
  LogCapture logs;
  EXPECT_EQ(ReadVessaVersion(dir / "casabox.model"), "1v0");
  const auto lines = logs.WithMessage("vessa: unable to read model file");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warning");
  // The warning carries the underlying read error in its "error" field.
  EXPECT_NE(lines[0].value("error", ""), "");
}

}  // namespace
}  // namespace vlbodvar::internal::system
