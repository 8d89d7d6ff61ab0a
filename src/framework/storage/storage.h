#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/path.h"
#include "common/result.h"
#include "common/state_file.h"
#include "log/logger.h"
#include "log/redact.h"

namespace vlbodvar::framework::storage {

// Keeps one in-memory model in one JSON file, with a ".bak" copy of the previous good file and,
// in the canonical flavour, a read-only defaults file read first. Every file is replaced
// atomically (see common::WriteStateFile), so a power cut leaves each one old or new, never torn;
// and the backup is refreshed only from a data file that decodes, so a damaged data file never
// replaces the good backup it was just read from.
//
// The model type T provides, found by argument-dependent lookup:
//   common::Json ToJson(const T&);                      // fields in declaration order
//   common::Error FromJson(const common::Json&, T&);    // absent keys leave fields untouched
template <typename T>
class Storage {
 public:
  virtual ~Storage() = default;
  virtual common::Error Load() = 0;
  virtual T* Model() = 0;
  virtual common::Error Reset() = 0;
  virtual common::Error Save() = 0;
  // Save in two steps, for an owner that guards the model with a lock of its own: Encode while
  // holding it, Write after releasing it, so that readers of the model never wait on the disk.
  // The owner keeps the writes in the order of their encodes.
  virtual common::Result<std::string> Encode() const = 0;
  virtual common::Error Write(const std::string& encoded) = 0;
};

namespace detail {

// The checks and file operations every model shares.
class FileOps {
 public:
  // False for a missing path or a directory; an error for any other stat failure.
  static common::Result<bool> FileExists(const std::string& path);
  static common::Error RemoveFile(const std::string& path);
  // The file's content, or nothing when it does not exist.
  static common::Result<std::optional<std::string>> ReadIfExists(const std::string& path);
  // Settings and state hold secrets (tokens, passwords): for this program's user alone.
  static constexpr mode_t kFileMode = 0600;
  static constexpr mode_t kDirectoryMode = 0774;
};

}  // namespace detail

template <typename T>
class FileStorage final : public Storage<T> {
 public:
  // `secret_keys`: members whose values are replaced by "***" where a file's contents are
  // quoted in an error.
  FileStorage(T* model, std::string data_path, std::string defaults_path,
              std::vector<std::string> secret_keys = {})
      : data_path_(std::move(data_path)),
        backup_path_(data_path_ + ".bak"),
        defaults_path_(std::move(defaults_path)),
        secret_keys_(std::move(secret_keys)),
        model_(model) {}

  common::Error Load() override {
    std::lock_guard lock(lock_);
    auto data_exists = detail::FileOps::FileExists(data_path_);
    if (!data_exists) return data_exists.error();
    bool defaults_exist = false;
    if (!defaults_path_.empty()) {
      auto exists = detail::FileOps::FileExists(defaults_path_);
      if (!exists) return exists.error();
      defaults_exist = *exists;
    }
    if (!*data_exists && !defaults_exist && !defaults_path_.empty()) {
      return common::Errorf("storage: no configuration files were found at paths: {}, {}",
                            data_path_, defaults_path_);
    }
    return LoadLayers(defaults_exist, *data_exists);
  }

  T* Model() override { return model_; }

  common::Error Reset() override {
    std::lock_guard lock(lock_);
    bool defaults_exist = false;
    if (!defaults_path_.empty()) {
      auto exists = detail::FileOps::FileExists(defaults_path_);
      if (!exists) return exists.error();
      defaults_exist = *exists;
      if (!defaults_exist) {
        return common::Errorf(
            "storage: cannot reset as the default configuration file at path {} is not found",
            defaults_path_);
      }
    }
    if (common::Error e = detail::FileOps::RemoveFile(data_path_)) return e;
    if (common::Error e = detail::FileOps::RemoveFile(backup_path_)) return e;
    if (defaults_path_.empty()) return {};
    return LoadLayers(true, false);
  }

  common::Error Save() override {
    auto encoded = Encode();
    if (!encoded) return encoded.error();
    return Write(*encoded);
  }

  common::Result<std::string> Encode() const override {
    try {
      return common::WriteJsonIndented(ToJson(*model_));
    } catch (const std::exception& e) {
      return common::Wrapf(common::Error(e.what()),
                           "storage: cannot marshal a configuration file at path {}", data_path_);
    }
  }

  common::Error Write(const std::string& encoded) override {
    std::lock_guard lock(lock_);
    const std::string directory = common::DirectoryOf(data_path_);
    if (common::Error e = common::MakeDirectories(directory, detail::FileOps::kDirectoryMode)) {
      return common::Wrapf(e, "storage: cannot create a configuration directory at path {}",
                           directory);
    }
    if (common::Error e = RefreshBackup()) {
      return common::Wrapf(e, "storage: failed to make a configuration backup");
    }
    if (common::Error e = common::WriteStateFile(data_path_, encoded, detail::FileOps::kFileMode)) {
      return common::Wrapf(e, "storage: cannot save a configuration file at path {}", data_path_);
    }
    return {};
  }

 private:
  common::Error LoadFile(const std::string& path) {
    auto content = common::ReadFile(path);
    if (!content) {
      return common::Wrapf(content.error(),
                           "storage: cannot load a configuration file from path {}", path);
    }
    if (common::Error failure = Decode(*content, *model_)) {
      return common::Wrapf(
          failure, "storage: cannot unmarshal a configuration file from path {} with contents '{}'",
          path, log::RedactSecrets(*content, secret_keys_));
    }
    return {};
  }

  static common::Error Decode(const std::string& content, T& model) {
    auto parsed = common::ParseJson(content);
    if (!parsed) return parsed.error();
    return FromJson(*parsed, model);
  }

  // Copies the current data file to the backup, unless it does not decode: then the backup
  // holds the last good version, which the data file may just have been read back from.
  common::Error RefreshBackup() {
    auto content = detail::FileOps::ReadIfExists(data_path_);
    if (!content) return content.error();
    if (!content->has_value()) return {};
    common::Error damage;
    if constexpr (std::is_default_constructible_v<T>) {
      T scratch{};
      damage = Decode(**content, scratch);
    } else {
      damage = common::ParseJson(**content).error();
    }
    if (damage) {
      log::Warn(fmt::format("storage: the configuration file at path {} does not decode, keeping "
                            "the last backup",
                            data_path_),
                {{"error", damage}});
      return {};
    }
    // The backup is as private as the file it copies.
    struct stat data {};
    const mode_t mode =
        stat(data_path_.c_str(), &data) == 0 ? (data.st_mode & 07777) : detail::FileOps::kFileMode;
    return common::WriteStateFile(backup_path_, **content, mode);
  }

  // The data file, falling back to its backup.
  common::Error LoadData() {
    common::Error failure = LoadFile(data_path_);
    if (!failure) return {};
    auto backup_exists = detail::FileOps::FileExists(backup_path_);
    if (!backup_exists) return backup_exists.error();
    if (!*backup_exists) return failure;
    if (common::Error e = LoadFile(backup_path_)) return e;
    log::Error(fmt::format("storage: failed to read the configuration file at path {}, falling "
                           "back to last backup",
                           data_path_),
               {{"error", failure}});
    return {};
  }

  // Defaults first, then the data over them: keys missing from the data keep their defaults.
  common::Error LoadLayers(bool load_defaults, bool load_data) {
    if (load_defaults) {
      if (common::Error e = LoadFile(defaults_path_)) return e;
    }
    if (!load_data) return {};
    common::Error failure = LoadData();
    if (!failure) return {};
    if (!load_defaults) return failure;
    log::Error(
        fmt::format("storage: failed to read the configuration file at path {}, falling back to "
                    "defaults",
                    data_path_),
        {{"error", failure}});
    return {};
  }

  std::mutex lock_;
  const std::string data_path_;
  const std::string backup_path_;
  const std::string defaults_path_;
  const std::vector<std::string> secret_keys_;
  T* model_;
};

// Settings flavour: data and backup in the working directory, defaults in the configuration
// directory. Touches no file until Load. `secret_keys` as for FileStorage.
template <typename T>
std::unique_ptr<Storage<T>> NewCanonical(T* model, const std::string& working_directory,
                                         const std::string& configuration_directory,
                                         const std::string& file_name,
                                         std::vector<std::string> secret_keys = {}) {
  return std::make_unique<FileStorage<T>>(model, common::JoinPath(working_directory, file_name),
                                          common::JoinPath(configuration_directory, file_name),
                                          std::move(secret_keys));
}

// State flavour: data and backup only; a missing file leaves the constructed model as it is.
template <typename T>
std::unique_ptr<Storage<T>> NewCanonicalState(T* model, const std::string& working_directory,
                                              const std::string& file_name) {
  return std::make_unique<FileStorage<T>>(model, common::JoinPath(working_directory, file_name),
                                          std::string());
}

}  // namespace vlbodvar::framework::storage
