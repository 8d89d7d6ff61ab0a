// The dispatcher's handling of "cmd.app.install_signed".

#include "handler/signed_install_command.h"

#include "handler/request_text.h"
#include "handler/zent_cmd_handler.h"
#include "log/logger.h"
#include "system/signed_package.h"

namespace vlbodvar::handler {
Outcome ZentCmdHandler::InstallSigned(const Request& r) {
  log::Info(kInstallSignedCommand);
  // Without an installer nothing is downloaded; the request is only logged as unservable.
  if (c_.signed_installer == nullptr) return Unavailable(r);
  const bus::ZentMessage& request = r.payload;
  auto value = request.GetStrMapValue();
  if (!value) {
    log::Error("Request cmd.app.install_signed has value in wrong format",
               {{"error", value.error()}, {"val", RequestLogText(request)}});
    return {};
  }
  // The package address is checked before the signature address, so a request missing both logs
  // only the missing 'deb_url'.
  const auto deb = value->find("deb_url");
  if (deb == value->end()) {
    log::Error("Request cmd.app.install_signed val missing 'deb_url'",
               {{"val", RequestLogText(request)}});
    return {std::nullopt, common::Error("request cmd.app.install_signed val missing 'deb_url'")};
  }
  const auto sig = value->find("sig_url");
  if (sig == value->end()) {
    log::Error("Request cmd.app.install_signed val missing 'sig_url'",
               {{"val", RequestLogText(request)}});
    return {};
  }
  // The dispatcher's stop token lets a stop cut the download short; on failure the lock is still
  // held here and goes when the handling's scope ends.
  if (common::Error err =
          c_.signed_installer->DownloadInstallSigned(deb->second, sig->second, stop_.get_token())) {
    log::Error("Cannot download and install signed package.", {{"error", err}});
    return {};
  }
  // The change is over; the report may wait for the cloud, which need not hold up the next one.
  r.lock.Release();
  // Without a reporter the install ends quietly; `true` asks for a fresh manifest before the
  // versions are sent as the answer.
  if (c_.version_reporter == nullptr) return {};
  if (common::Error err = c_.version_reporter->PublishVersionReport(true, request)) {
    log::Error("cmd.app.install_signed: cannot publish the version report", {{"error", err}});
  }
  return {};
}

}  // namespace vlbodvar::handler
