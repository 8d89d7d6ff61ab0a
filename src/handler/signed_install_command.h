#pragma once

// "cmd.app.install_signed": a package the maker signed, installed from the addresses the request
// names ("deb_url", "sig_url"); on success the updater reports the versions to the requester.

#include "bus/zent_message.h"
#include "common/error.h"

namespace vlbodvar::handler {

inline constexpr const char* kInstallSignedCommand = "cmd.app.install_signed";

// What the dispatcher asks of the updater after a signed install.
class VersionReporter {
 public:
  virtual ~VersionReporter() = default;
  // Sends the installed and available versions as the answer to `request`; `force` asks for a
  // fresh manifest first.
  virtual common::Error PublishVersionReport(bool force, const bus::ZentMessage& request) = 0;
};

}  // namespace vlbodvar::handler
