#pragma once

// Sends the updater's reports: in answer to the request that caused them when it names an
// answer topic, else as events on the program's event topic. Progress events always go to the
// event topic.

#include <memory>

#include "bus/transport/transport.h"
#include "bus/zent_message.h"
#include "common/error.h"
#include "internal/updater/records.h"

namespace vlbodvar::internal::updater {

inline constexpr const char* kServiceName = "vlbodvar";
inline constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1";
inline constexpr const char* kVersionReportType = "evt.app.version_report";
inline constexpr const char* kUpdateReportType = "evt.gateway.software_update_report";
inline constexpr const char* kProgressType = "evt.gateway.software_update_progress";
// The property of a progress event that holds the uid of the request whose run it reports.
inline constexpr const char* kProgressRequestProperty = "request_uid";

class Publisher {
 public:
  virtual ~Publisher() = default;
  // `request` is the message being answered, or null.
  virtual common::Error SendUpdateReport(const UpdateReport& report,
                                         const bus::ZentMessage* request) = 0;
  virtual common::Error SendVersionReport(const AppVersionsReport& report,
                                          const bus::ZentMessage* request) = 0;
  // Always on the event topic, so whoever follows the daemon sees it; made in answer to
  // `request` (when there is one), so the requester can tell its own run's changes.
  virtual common::Error SendProgress(const Progress& /*progress*/,
                                     const bus::ZentMessage* /*request*/) {
    return {};
  }
};

std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<bus::transport::Publisher> mqtt);

}  // namespace vlbodvar::internal::updater
