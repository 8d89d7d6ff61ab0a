#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::common {

// New content for a state file, written and synced to a temporary file beside the target
// ("<path>.tmp") but not yet in place. Until Commit the target keeps its old content, whatever
// happens to the process or the power; an uncommitted file is removed when this is dropped.
// Callers serialise writes of one target.
class PendingStateFile {
 public:
  // Creates the temporary file with exactly `mode` (the umask does not apply; an existing
  // target's mode is not kept, its owner is) and writes and fsyncs `bytes`.
  static Result<PendingStateFile> Write(const std::string& path, std::string_view bytes,
                                        mode_t mode);

  PendingStateFile(PendingStateFile&& other) noexcept;
  PendingStateFile& operator=(PendingStateFile&&) = delete;
  ~PendingStateFile();

  // Renames the temporary file over the target and fsyncs the directory, so the new content
  // survives a power cut once this returns.
  Error Commit();

 private:
  PendingStateFile(std::string path, std::string temporary)
      : path_(std::move(path)), temporary_(std::move(temporary)) {}

  std::string path_;
  std::string temporary_;  // empty once committed or moved from
};

// Replaces the file at `path` with `bytes` so that a crash at any moment leaves either the old
// or the new content in full: PendingStateFile::Write, then Commit.
Error WriteStateFile(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace vlbodvar::common
