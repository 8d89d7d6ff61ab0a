/*
 * Applies the configured format and level to the process-wide logger, and adds a rotating file
 * sink when a file path is set.
 */
#include "cmd/logger_setup.h"

#include <memory>

#include "log/logger.h"
#include "log/rotating_file_sink.h"

namespace vlbodvar::cmd {

void InitializeLogger(const std::string& log_file, const std::string& log_level,
                      const std::string& log_format) {
  log::SetFormat(log_format == "json" ? log::Format::kJson : log::Format::kText);
  log::SetLevel(log::LevelFromNameOrDebug(log_level));
  if (!log_file.empty()) log::SetSink(std::make_unique<log::RotatingFileSink>(log_file));
}

}  // namespace vlbodvar::cmd
