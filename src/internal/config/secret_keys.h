#pragma once

#include <string>
#include <vector>

namespace vlbodvar::internal::config {

// Settings whose values are secrets: wherever the settings file's contents are quoted (a file
// that does not decode is quoted in the error and its log line), their values read "***".
// A new secret setting is covered by adding its key here.
inline std::vector<std::string> SecretKeys() {
  return {"mqtt_server_password", "local_api_default_password"};
}

}  // namespace vlbodvar::internal::config
