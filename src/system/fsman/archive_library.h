#pragma once

// libarchive, opened while a log archive is written and closed afterwards: loaded at start it
// (with libxml2, ICU and the compression libraries behind it) would stay resident although
// archives are rare.

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "common/result.h"
#include "common/shared_library.h"

namespace vlbodvar::system::fsman {

inline constexpr const char* kArchiveSoname = "libarchive.so.13";

// The libarchive functions the tar writer calls.
struct ArchiveApi {
  explicit ArchiveApi(common::SharedLibrary opened) : library(std::move(opened)) {}

  common::SharedLibrary library;
  decltype(&::archive_write_new) write_new = nullptr;
  decltype(&::archive_write_free) write_free = nullptr;
  decltype(&::archive_write_set_format_pax_restricted) write_set_format_pax_restricted = nullptr;
  decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block = nullptr;
  decltype(&::archive_write_open_fd) write_open_fd = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
  decltype(&::archive_write_data) write_data = nullptr;
  decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&::archive_write_close) write_close = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_new) entry_new = nullptr;
  decltype(&::archive_entry_free) entry_free = nullptr;
  decltype(&::archive_entry_copy_pathname) entry_copy_pathname = nullptr;
  decltype(&::archive_entry_copy_symlink) entry_copy_symlink = nullptr;
  decltype(&::archive_entry_set_mode) entry_set_mode = nullptr;
  decltype(&::archive_entry_set_uid) entry_set_uid = nullptr;
  decltype(&::archive_entry_set_gid) entry_set_gid = nullptr;
  decltype(&::archive_entry_set_mtime) entry_set_mtime = nullptr;
  decltype(&::archive_entry_set_size) entry_set_size = nullptr;
};

// Held while libarchive is in use: the library stays loaded as long as one lease exists.
using ArchiveLease = std::shared_ptr<const ArchiveApi>;

// libarchive (loading it when no lease is held). A missing library or function is an error
// naming it; nothing is loaded at start.
common::Result<ArchiveLease> AcquireArchive();

}  // namespace vlbodvar::system::fsman
