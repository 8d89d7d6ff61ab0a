/*
 * Carries the updater's reports onto the message bus through one transport publisher. Update and
 * version reports share Send, which either answers the request or publishes an event, while
 * progress always goes to the event topic.
 */
#include "internal/updater/publisher.h"

namespace vlbodvar::internal::updater {
namespace {

class BusPublisher final : public Publisher {
 public:
  explicit BusPublisher(std::shared_ptr<bus::transport::Publisher> mqtt) : mqtt_(std::move(mqtt)) {}

  common::Error SendUpdateReport(const UpdateReport& report,
                                 const bus::ZentMessage* request) override {
    return Send(kUpdateReportType, ToJson(report), request);
  }

  common::Error SendVersionReport(const AppVersionsReport& report,
                                  const bus::ZentMessage* request) override {
    return Send(kVersionReportType, ToJson(report), request);
  }

  common::Error SendProgress(const Progress& progress, const bus::ZentMessage* request) override {
    // The request is named in a property rather than as the correlation: a peer that waits
    // for the answer to its request takes the first message that carries its uid.
    bus::ZentMessage message = bus::NewObjectMessage(kProgressType, kServiceName, ToJson(progress));
    // With no request, the progress event carries no request property.
    if (request != nullptr) message.WithProperty(kProgressRequestProperty, request->UID);
    return mqtt_->PublishToTopic(kEventTopic, message);
  }

 private:
  common::Error Send(const char* type, common::Json value, const bus::ZentMessage* request) {
    // The request is passed along even when the message ends up on the event topic.
    bus::ZentMessage message = bus::NewObjectMessage(type, kServiceName, std::move(value),
                                                     std::nullopt, std::nullopt, request);
    // A request without an answer topic, or no request at all, falls through to the event topic.
    if (request != nullptr && !request->ResponseToTopic.empty()) {
      return mqtt_->RespondToRequest(*request, message);
    }
    return mqtt_->PublishToTopic(kEventTopic, message);
  }

  std::shared_ptr<bus::transport::Publisher> mqtt_;
};

}  // namespace

std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<bus::transport::Publisher> mqtt) {
  return std::make_shared<BusPublisher>(std::move(mqtt));
}

}  // namespace vlbodvar::internal::updater
