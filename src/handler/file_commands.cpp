// The log commands of the dispatcher: "cmd.fs.get_list" lists a directory of the hub's logs,
// "cmd.fs.upload_to_cloud" packs a log file or directory and sends it to the maker's log service
// in the background, one upload at a time. Both are confined to the log tree: the path asked for
// is resolved (links and ".." included) and must lie in it, or nothing is read or sent.

#include <memory>
#include <system_error>

#include "common/stack_trace.h"
#include "handler/zent_cmd_handler.h"
#include "log/logger.h"
#include "system/fsman/fs_manager.h"
#include "system/fsman/log_paths.h"

namespace vlbodvar::handler {
namespace {

constexpr const char* kGetList = "cmd.fs.get_list";
constexpr const char* kUpload = "cmd.fs.upload_to_cloud";
constexpr const char* kErrorCode = "E1";

}  // namespace

Outcome ZentCmdHandler::FsGetList(const Request& r) {
  const bus::ZentMessage& request = r.payload;
  auto value = request.GetStringValue();
  if (!value) {
    log::Error("Request cmd.fs.get_list has value in wrong format");
    return {};
  }
  const std::string asked = value->empty() ? c_.log_root + "/" : *value;

  common::Result<std::vector<system::fsman::FileRec>> files = common::Error("not listed");
  auto resolved = system::fsman::ResolveUnder(asked, c_.log_root);
  if (!resolved) {
    log::Warn("Operation cmd.fs.get_list refused: " + resolved.error().Message());
    files = resolved.error();
  } else {
    bool truncated = false;
    files = system::fsman::GetListOfFiles(*resolved, asked, &truncated);
    if (files && truncated) {
      log::Warnf(
          "Operation cmd.fs.get_list: the list of files under {} ends after {} entries, as the "
          "answer may hold no more than {} entries and {} bytes of them",
          asked, files->size(), system::fsman::kMaxListedEntries, system::fsman::kMaxListingBytes);
    }
  }
  r.lock.Release();

  bus::ZentMessage response;
  if (!files) {
    const std::string text = files.error().Message();
    log::Error("Operation cmd.fs.get_list can't get list of files . Err:" + text);
    response = GetErrorMsg(kGetList, "get_list", kErrorCode,
                           "can't get list of files . Err:" + text, request);
  } else {
    response = bus::NewObjectMessage("evt.fs.list_of_files_report", kServiceName,
                                     system::fsman::FileListJson(*files), std::nullopt,
                                     std::nullopt, &request);
  }
  ReplyByAddress(request, response);
  return {std::move(response), {}};
}

Outcome ZentCmdHandler::FsUploadToCloud(const Request& r) {
  const bus::ZentMessage& request = r.payload;
  if (isUploadingFile_.load()) {
    log::Warn("cmd.fs.upload_to_cloud one uploading task is in progress");
    // Answered after the lock is freed, so a requester's next command is not refused by this.
    r.lock.Release();
    bus::ZentMessage response =
        GetErrorMsg(kUpload, "upload", kErrorCode, "one uploading task is in progress", request);
    ReplyByAddress(request, response);
    return {std::move(response), {}};
  }
  auto value = request.GetStrMapValue();
  if (!value) {
    log::Error("Request cmd.fs.upload_to_cloud has value in wrong format");
    return {};
  }
  if (!c_.cloud_token || !c_.cloud_environment || !c_.log_upload_url) return Unavailable(r);
  auto token = c_.cloud_token();
  if (!token) {
    log::Error("Operation cmd.fs.upload_to_cloud can't get hub auth token . Err:" +
               token.error().Message());
    return {};
  }
  const auto path = value->find("path");
  if (path == value->end() || path->second.empty()) {
    log::Error("Operation cmd.fs.upload_to_cloud failed: path must not be empty");
    return {};
  }
  auto refuse = [&](const std::string& text) -> Outcome {
    log::Error("Operation cmd.fs.upload_to_cloud can't upload files . Err:" + text);
    r.lock.Release();
    bus::ZentMessage response = GetErrorMsg(kUpload, "upload", kErrorCode, text, request);
    ReplyByAddress(request, response);
    return {std::move(response), {}};
  };
  auto source = system::fsman::ResolveUnder(path->second, c_.log_root);
  if (!source) return refuse(source.error().Message());

  const std::string environment = c_.cloud_environment();
  const std::string endpoint = c_.log_upload_url(environment);
  auto manager = std::make_shared<system::fsman::FsManager>(*token, endpoint, clock_);
  // An endpoint the client cannot use is answered now, before any log is packed.
  if (common::Error err = manager->Init()) {
    const char* key = environment == "beta" ? "log_upload_url_beta" : "log_upload_url_prod";
    return refuse(fmt::format("setting \"{}\": {}", key, err.Message()));
  }

  bool idle = false;
  if (!isUploadingFile_.compare_exchange_strong(idle, true)) {
    return refuse("one uploading task is in progress");
  }
  std::lock_guard guard(upload_mu_);
  // The previous task has ended (the flag was clear); its thread is reaped here.
  if (upload_task_.joinable()) upload_task_.join();
  try {
    upload_task_ =
        std::thread([this, request, source = *source, endpoint, manager, stop = stop_.get_token()] {
          RunUpload(request, source, endpoint, *manager, stop);
        });
  } catch (const std::system_error& e) {
    isUploadingFile_ = false;
    return refuse(std::string("cannot start the upload task: ") + e.what());
  }
  return {};
}

void ZentCmdHandler::RunUpload(const bus::ZentMessage& request, const std::string& source,
                               const std::string& endpoint, system::fsman::FsManager& manager,
                               std::stop_token stop) {
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag = false; }
  } clear{isUploadingFile_};
  try {
    log::Debug("Uploading file to cloud endpoint :" + endpoint);
    bus::ZentMessage response;
    if (common::Error err = manager.CompressAndUpload(source, c_.upload_work_dir, stop)) {
      log::Error("Operation cmd.fs.upload_to_cloud can't upload files . Err:" + err.Message());
      response = GetErrorMsg(kUpload, "upload", kErrorCode, err.Message(), request);
    } else {
      response = bus::NewStringMessage("evt.fs.upload_report", kServiceName, "ok", std::nullopt,
                                       std::nullopt, &request);
    }
    // The work is over before the answer goes out, so a requester that asks for the next
    // upload as soon as it has the answer is not refused by this one.
    isUploadingFile_ = false;
    ReplyByAddress(request, std::move(response));
  } catch (...) {
    const std::string failure = common::DescribeException(std::current_exception());
    log::Error(" Zent msg routes has CRASHED. Error : " + failure);
  }
}

void ZentCmdHandler::JoinUpload() {
  std::lock_guard guard(upload_mu_);
  if (upload_task_.joinable()) upload_task_.join();
}

}  // namespace vlbodvar::handler
