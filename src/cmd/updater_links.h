#pragma once

// The updater as the command dispatcher ("install" and "update" of an app, the version report
// after a signed install) and the app manager (which packages the updater installed) see it.

#include <memory>
#include <string>

#include "handler/signed_install_command.h"
#include "handler/zent_cmd_handler.h"
#include "internal/updater/updater.h"
#include "system/app_manager.h"

namespace vlbodvar::cmd {

class UpdaterLinks final : public handler::PackageUpdater,
                           public handler::VersionReporter,
                           public system::InstalledPackageQuery {
 public:
  explicit UpdaterLinks(std::shared_ptr<internal::updater::Updater> updater)
      : updater_(std::move(updater)) {}

  common::Error UpdatePackage(const common::PackageName& app,
                              const bus::ZentMessage& request) override {
    return updater_->UpdatePackage(app, request);
  }
  common::Error PublishVersionReport(bool force, const bus::ZentMessage& request) override {
    return updater_->PublishVersionReport(force, &request);
  }
  bool IsInstalled(const std::string& name) override { return updater_->IsInstalled(name); }

 private:
  std::shared_ptr<internal::updater::Updater> updater_;
};

}  // namespace vlbodvar::cmd
