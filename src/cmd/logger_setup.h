#pragma once

#include <string>

namespace vlbodvar::cmd {

// Configures the process-wide logger from the settings: "json" (exactly) selects JSON lines,
// anything else text lines; the level name is matched without regard to case with debug as the
// fallback; a non-empty file path selects the size-rotating file writer (5 MiB, 2 kept).
void InitializeLogger(const std::string& log_file, const std::string& log_level,
                      const std::string& log_format);

}  // namespace vlbodvar::cmd
