#include "system/fsman/archive_library.h"

namespace vlbodvar::system::fsman {
namespace {

common::Result<std::unique_ptr<ArchiveApi>> LoadArchive() {
  auto opened = common::SharedLibrary::Open(kArchiveSoname);
  if (!opened) return opened.error();
  auto api = std::make_unique<ArchiveApi>(std::move(*opened));
  const common::SharedLibrary& lib = api->library;
  for (const common::Error& err : {
           lib.Resolve("archive_write_new", api->write_new),
           lib.Resolve("archive_write_free", api->write_free),
           lib.Resolve("archive_write_set_format_pax_restricted",
                       api->write_set_format_pax_restricted),
           lib.Resolve("archive_write_set_bytes_in_last_block", api->write_set_bytes_in_last_block),
           lib.Resolve("archive_write_open_fd", api->write_open_fd),
           lib.Resolve("archive_write_header", api->write_header),
           lib.Resolve("archive_write_data", api->write_data),
           lib.Resolve("archive_write_finish_entry", api->write_finish_entry),
           lib.Resolve("archive_write_close", api->write_close),
           lib.Resolve("archive_error_string", api->error_string),
           lib.Resolve("archive_entry_new", api->entry_new),
           lib.Resolve("archive_entry_free", api->entry_free),
           lib.Resolve("archive_entry_copy_pathname", api->entry_copy_pathname),
           lib.Resolve("archive_entry_copy_symlink", api->entry_copy_symlink),
           lib.Resolve("archive_entry_set_mode", api->entry_set_mode),
           lib.Resolve("archive_entry_set_uid", api->entry_set_uid),
           lib.Resolve("archive_entry_set_gid", api->entry_set_gid),
           lib.Resolve("archive_entry_set_mtime", api->entry_set_mtime),
           lib.Resolve("archive_entry_set_size", api->entry_set_size),
       }) {
    if (err) return err;
  }
  return api;
}

}  // namespace

common::Result<ArchiveLease> AcquireArchive() {
  // One loader for the whole process, so every user shares the one loaded copy and its reference
  // count (as the dynamic linker's own handle count is process-wide). Never destroyed, so a lease
  // released during exit still finds it.
  static auto* const archive = new common::LazyLibrary<ArchiveApi>(&LoadArchive);
  return archive->Acquire();
}

}  // namespace vlbodvar::system::fsman
