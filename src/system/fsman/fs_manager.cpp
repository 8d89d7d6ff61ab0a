/*
 * Manages files for the cloud. It lists trees, uploads a file through the tus client, and packs a
 * source into a tar that is gzipped in a private scratch directory and then uploaded. Init must
 * succeed before any upload; until it does, Upload returns an error. The scratch directory lives
 * only for one CompressAndUpload call, so the tar and gzip files are removed whether the upload
 * works or not.
 */
#include "system/fsman/fs_manager.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "common/path.h"
#include "common/unique_fd.h"
#include "log/logger.h"
#include "system/fsman/log_archive.h"

namespace vlbodvar::system::fsman {
namespace {

// Removes the private working directory and all it holds when it goes out of scope.
class ScratchDir {
 public:
  static common::Result<ScratchDir> Make(const std::string& parent) {
    std::string pattern = common::JoinPath(parent, "vlbodvar-upload-XXXXXX");
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the created directory's name.
    if (mkdtemp(pattern.data()) == nullptr) return common::OsError("mkdir", pattern, errno);
    return ScratchDir(std::move(pattern));
  }
  // The moved-from path is cleared so that only one destructor removes the directory.
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    // A destructor cannot return an error, so a failed removal is only logged.
    if (ec) log::Warn("<fsman> cannot remove " + path_ + ": " + ec.message());
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

FsManager::FsManager(std::string token, std::string cloud_api_url, common::ClockPtr clock,
                     TusClientOptions options)
    : token_(std::move(token)),
      cloud_api_url_(std::move(cloud_api_url)),
      clock_(common::OrSystemClock(std::move(clock))),
      options_(std::move(options)) {}

common::Error FsManager::Init() {
  auto client = TusClient::New(cloud_api_url_, token_, options_);
  if (!client) {
    log::Error("Can't init tus client . Err :" + client.error().Message());
    return client.error();
  }
  // The client is kept only on success; Upload checks for it.
  tus_client_.emplace(std::move(*client));
  return {};
}

common::Result<std::vector<FileRec>> FsManager::GetListOfFiles(
    const std::string& root, const std::string& shown_root) const {
  return fsman::GetListOfFiles(root, shown_root);
}

common::Error FsManager::Upload(const std::string& file, std::stop_token stop) {
  if (!tus_client_) return common::Error("the upload client is not set up");
  // O_NOFOLLOW makes a link in the file's place fail to open. The size comes from fstat on this
  // same descriptor, so the size announced belongs to the file that is sent.
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return common::OsError("open", file, errno);
  common::UniqueFd closer(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    common::Error err = common::OsError("stat", file, errno);
    log::Error("Failed to create new Upload from file . Error : " + err.Message());
    return err;
  }
  std::string body;
  // Create announces the size and base name. The server's body, when one comes back, is logged in
  // place of the error message.
  auto location = tus_client_->Create(st.st_size, BaseName(file), &body);
  if (!location) {
    log::Error("Failed to create new uploader from file : " +
               (body.empty() ? location.error().Message() : body));
    return location.error();
  }
  // Cleared so that a failed Transfer does not log Create's body.
  body.clear();
  if (common::Error err = tus_client_->Transfer(*location, fd, st.st_size, stop, &body)) {
    log::Error("Failed to upload the file : " + (body.empty() ? err.Message() : body));
    return err;
  }
  return {};
}

common::Error FsManager::CompressAndUpload(const std::string& source, const std::string& work_dir,
                                           std::stop_token stop) {
  auto scratch = ScratchDir::Make(work_dir);
  if (!scratch) return scratch.error();
  // The archive is named from the source and the clock's current time.
  const std::string tar_path =
      common::JoinPath(scratch->path(), ArchiveName(source, clock_->Now()));
  if (common::Error err = PackTar(source, tar_path, stop)) return err;
  auto gz_path = GzipFile(tar_path, scratch->path());
  if (!gz_path) return gz_path.error();
  // The scratch directory, with its tar and gzip files, is removed when this returns, after the
  // upload has ended.
  return Upload(*gz_path, stop);
}

}  // namespace vlbodvar::system::fsman
