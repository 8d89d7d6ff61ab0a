#pragma once

// Lists the hub's logs and sends a chosen file or directory, packed as tar and gzip, to the
// maker's log service over tus with the hub's cloud token.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"
#include "system/fsman/file_list.h"
#include "system/fsman/tus_client.h"

namespace vlbodvar::system::fsman {

class FsManager {
 public:
  // `cloud_api_url` is the log service's upload endpoint ("https://.../files").
  FsManager(std::string token, std::string cloud_api_url, common::ClockPtr clock = nullptr,
            TusClientOptions options = {});

  // Sets up the upload client; fails when the endpoint is not an HTTPS address or there is no
  // usable token.
  common::Error Init();

  common::Result<std::vector<FileRec>> GetListOfFiles(const std::string& root,
                                                      const std::string& shown_root = "") const;

  // Sends one file as a new upload resource. Needs Init.
  common::Error Upload(const std::string& file, std::stop_token stop = {});

  // Packs `source` (a file or a directory) into "<base>_<local time>.tar.gz" inside a private
  // directory made under `work_dir`, uploads it, and removes everything it made on every way
  // out.
  common::Error CompressAndUpload(const std::string& source, const std::string& work_dir,
                                  std::stop_token stop = {});

 private:
  std::string token_;
  std::string cloud_api_url_;
  common::ClockPtr clock_;
  TusClientOptions options_;
  std::optional<TusClient> tus_client_;
};

}  // namespace vlbodvar::system::fsman
