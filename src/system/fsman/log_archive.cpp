/*
 * Builds the upload archive in two streaming passes. PackTar walks the source with TarWriter,
 * which writes each entry into a tar file through the ArchiveApi leased from AcquireArchive.
 * GzipFile then runs that tar through Deflate into a gzip file in another directory and deletes
 * the tar. TarWriter keeps the api, the open archive and the stop token for the whole walk; Add
 * recurses into directories by descriptor and hands links and regular files to AddLink and
 * AddFile. ArchiveName builds a timestamped tar name from the source.
 */
#include "system/fsman/log_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "common/files.h"
#include "common/path.h"
#include "common/unique_fd.h"
#include "log/logger.h"
#include "system/fsman/archive_library.h"
#include "system/fsman/file_list.h"

namespace vlbodvar::system::fsman {
namespace {

// AddFile uses one buffer of this size per file copied, and Deflate uses one for input and one for
// output, so memory stays fixed however large the logs are.
constexpr size_t kBufferSize = 64 * 1024;
// The process umask removes bits from this: with a 022 umask the tar and gzip files end up 0644.
constexpr mode_t kFileMode = 0666;

using Fd = common::UniqueFd;

// These release the writer and the entry through the same ArchiveApi that made them, so that api
// must outlive every pointer holding these deleters.
struct ArchiveFree {
  const ArchiveApi* api;
  void operator()(archive* a) const { api->write_free(a); }
};
struct EntryFree {
  const ArchiveApi* api;
  void operator()(archive_entry* e) const { api->entry_free(e); }
};

// Appends the writer's last message to what failed; a null message becomes "unknown failure".
common::Error ArchiveError(const ArchiveApi& api, archive* a, const char* what) {
  const char* text = api.error_string(a);
  return common::Errorf("{}: {}", what, text != nullptr ? text : "unknown failure");
}

// Writes entries into one archive that is already open. It owns neither the api nor the archive,
// and it checks the same stop token before each entry and before each read of a file's data.
class TarWriter {
 public:
  TarWriter(const ArchiveApi& api, archive* a, std::stop_token stop)
      : api_(api), a_(a), stop_(std::move(stop)) {}

  // Adds the entry `in_dir` of the directory open as `at` (AT_FDCWD and a path for the walk's
  // start), already examined as `st`, under `name`, and what lies below a directory. The walk
  // goes from descriptor to descriptor, one name at a time (see OpenBeneath), so a directory
  // renamed or replaced by a link meanwhile cannot lead it out of the tree that was checked.
  // `path` names the entry in errors.
  common::Error Add(int at, const std::string& in_dir, const std::string& path,
                    const std::string& name, const struct stat& st) {
    // A stop is seen before any entry is opened, so a deep tree stops at its next entry rather
    // than after the whole walk.
    if (stop_.stop_requested()) return common::Error("packing stopped");
    if (S_ISDIR(st.st_mode)) {
      // At the walk's start `at` is AT_FDCWD and `in_dir` is the whole source path; below that
      // `at` is the parent's descriptor and `in_dir` is a single child name.
      Fd dir(OpenBeneath(at, in_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return common::OsError("open", path, errno);
      // Asks for one name more than the cap, so an oversized directory is caught without reading
      // all of it: receiving kMaxDirectoryNames + 1 names means it is too big.
      auto names = ReadFirstDirectoryNamesAt(dir.get(), path, kMaxDirectoryNames + 1);
      if (!names) return names.error();
      if (names->size() > kMaxDirectoryNames) {
        return common::Errorf("directory {} holds more than {} entries", path, kMaxDirectoryNames);
      }
      for (const std::string& child : *names) {
        const std::string child_path = common::JoinPath(path, child);
        struct stat child_st {};
        // AT_SYMLINK_NOFOLLOW examines a link itself, so Add reaches the link branch for it
        // instead of describing its target.
        if (fstatat(dir.get(), child.c_str(), &child_st, AT_SYMLINK_NOFOLLOW) != 0) {
          return common::OsError("lstat", child_path, errno);
        }
        // The archive name grows from the parent's: for source /var/log/app, the file x in sub
        // becomes app/sub/x, while child_path keeps the disk path for errors. The first failing
        // child ends the whole walk.
        if (auto err = Add(dir.get(), child, child_path, name + "/" + child, child_st)) return err;
      }
      return {};
    }
    // Only the link and file branches write headers; a directory contributes only its contents.
    if (S_ISLNK(st.st_mode)) return AddLink(at, in_dir, path, name, st);
    if (S_ISREG(st.st_mode)) return AddFile(at, in_dir, path, name);
    return {};  // fifos, sockets, devices: nothing a log reader wants, and a fifo would block
  }

 private:
  // Fills the fields shared by every entry from `st`. The mtime keeps whole seconds, with
  // nanoseconds set to 0. Callers add the size and the fields specific to the type afterward.
  std::unique_ptr<archive_entry, EntryFree> Header(const std::string& name, const struct stat& st) {
    std::unique_ptr<archive_entry, EntryFree> entry(api_.entry_new(), EntryFree{&api_});
    api_.entry_copy_pathname(entry.get(), name.c_str());
    api_.entry_set_mode(entry.get(), st.st_mode);
    api_.entry_set_uid(entry.get(), st.st_uid);
    api_.entry_set_gid(entry.get(), st.st_gid);
    api_.entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
    return entry;
  }

  common::Error AddLink(int at, const std::string& in_dir, const std::string& path,
                        const std::string& name, const struct stat& st) {
    // For a link, st_size is the target's length, so the buffer holds that much plus 256 bytes in
    // case the link changed after the stat. A negative size counts as 0.
    std::vector<char> target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 256);
    const ssize_t length = readlinkat(at, in_dir.c_str(), target.data(), target.size());
    if (length < 0) return common::OsError("readlink", path, errno);
    auto entry = Header(name, st);
    // A link entry carries no data, only its target.
    api_.entry_set_size(entry.get(), 0);
    api_.entry_copy_symlink(entry.get(),
                            std::string(target.data(), static_cast<size_t>(length)).c_str());
    if (api_.write_header(a_, entry.get()) != ARCHIVE_OK) {
      return ArchiveError(api_, a_, "write header");
    }
    return {};
  }

  common::Error AddFile(int at, const std::string& in_dir, const std::string& path,
                        const std::string& name) {
    // A file that cannot be opened is left out; a link put in its place is not read.
    Fd fd(OpenBeneath(at, in_dir, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return {};
    struct stat st {};
    // Stats the opened descriptor instead of trusting the walk's stat, so the header's size and
    // mode describe exactly what was opened. Anything that is no longer a regular file is left
    // out.
    if (fstat(fd.get(), &st) != 0) return common::OsError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return {};
    auto entry = Header(name, st);
    api_.entry_set_size(entry.get(), st.st_size);
    if (api_.write_header(a_, entry.get()) != ARCHIVE_OK) {
      return ArchiveError(api_, a_, "write header");
    }
    // Exactly the size in the header: a log that grows meanwhile is cut there, one that shrinks
    // is padded by the archive writer.
    int64_t left = st.st_size;
    std::vector<char> buffer(kBufferSize);
    // Copies at most `left` bytes in chunks of up to 64 KiB. For example, a 150 KiB file is read
    // as 64, 64 and 22 KiB.
    while (left > 0) {
      if (stop_.stop_requested()) return common::Error("packing stopped");
      const ssize_t got =
          read(fd.get(), buffer.data(), static_cast<size_t>(std::min<int64_t>(left, kBufferSize)));
      if (got < 0) {
        // A read interrupted by a signal is retried, and nothing is counted for it.
        if (errno == EINTR) continue;
        return common::OsError("read", path, errno);
      }
      // End of file before `left` reaches 0 means the file shrank; the copy stops and the entry is
      // finished below.
      if (got == 0) break;
      // write_data returns the number of bytes it took; any other count, a negative error
      // included, fails the pack.
      if (api_.write_data(a_, buffer.data(), static_cast<size_t>(got)) != got) {
        return ArchiveError(api_, a_, "write");
      }
      left -= got;
    }
    if (api_.write_finish_entry(a_) != ARCHIVE_OK) return ArchiveError(api_, a_, "write");
    return {};
  }

  // These refer to PackTar's lease and archive, so a TarWriter must not outlive the PackTar call
  // that made it.
  const ArchiveApi& api_;
  archive* a_;
  std::stop_token stop_;
};

// Copies `in` into the gzip stream written to `out`.
common::Error Deflate(int in, const std::string& in_path, int out, const std::string& out_path,
                      const std::string& name) {
  // Window bits of 15 + 16 ask zlib for a gzip wrapper with the largest window instead of a zlib
  // wrapper; a memory level of 8 is zlib's default.
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return common::Error("gzip: cannot start the compressor");
  }
  // deflateEnd runs on every return after a successful init, error paths included.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  // The gzip header only points at this NUL-terminated copy, so the copy must stay alive until the
  // stream is finished, which it does as a local.
  std::vector<unsigned char> header_name(name.begin(), name.end());
  header_name.push_back('\0');
  gz_header header{};
  header.name = header_name.data();
  header.os = 3;  // Unix
  if (deflateSetHeader(&z, &header) != Z_OK) return common::Error("gzip: cannot set the header");

  std::vector<unsigned char> input(kBufferSize);
  std::vector<unsigned char> output(kBufferSize);
  // Reads until read returns 0, which selects Z_FINISH; that last pass writes the gzip trailer,
  // and the loop then ends.
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const ssize_t got = read(in, input.data(), input.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::OsError("read", in_path, errno);
    }
    flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(got);
    // Calls deflate again while it fills the whole output buffer, since a full buffer means more
    // output may be pending. Each pass writes only the produced part: if 40 KiB was produced,
    // avail_out is 24 KiB and 65536 - 24576 = 40960 bytes are written.
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      if (deflate(&z, flush) == Z_STREAM_ERROR) return common::Error("gzip: compression failed");
      if (auto err = common::WriteAll(out, out_path,
                                      std::string_view(reinterpret_cast<const char*>(output.data()),
                                                       output.size() - z.avail_out))) {
        return err;
      }
    } while (z.avail_out == 0);
  }
  return {};
}

}  // namespace

// Uses the host's local time zone, in whole seconds. The 19-character stamp fits the 32-byte
// buffer; /var/log/app gives "app_<stamp>.tar".
std::string ArchiveName(const std::string& source, std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  return BaseName(source) + "_" + stamp + ".tar";
}

common::Error PackTar(const std::string& source, const std::string& tar_path,
                      std::stop_token stop) {
  // O_NOFOLLOW refuses a link as tar_path's last component, and O_TRUNC empties an existing file.
  Fd out(open(tar_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (out.get() < 0) return common::OsError("open", tar_path, errno);
  struct stat st {};
  // lstat rather than stat: a source that is itself a link is packed as a link entry and not
  // followed.
  if (lstat(source.c_str(), &st) != 0) return common::OsError("lstat", source, errno);

  // The lease is declared before the writer, so it is destroyed after it; ArchiveFree calls
  // through the api that the lease provides.
  auto lease = AcquireArchive();
  if (!lease) return common::Wrapf(lease.error(), "tar");
  const ArchiveApi& api = **lease;
  std::unique_ptr<archive, ArchiveFree> a(api.write_new(), ArchiveFree{&api});
  if (!a) return common::Error("tar: cannot create the writer");
  // POSIX ustar, with pax extensions only where a name or value does not fit.
  if (api.write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      api.write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      api.write_open_fd(a.get(), out.get()) != ARCHIVE_OK) {
    return ArchiveError(api, a.get(), "tar");
  }
  TarWriter writer(api, a.get(), std::move(stop));
  // Starts from the current directory, using the whole source path to open it and its base name
  // for the archive. A file /var/log/syslog is stored as syslog; a directory /var/log/app is
  // stored as app/... entries.
  if (auto err = writer.Add(AT_FDCWD, source, source, BaseName(source), st)) return err;
  // write_close writes the remaining blocks into `out`. Closing `out` is checked on its own, since
  // a close can report a write that failed.
  if (api.write_close(a.get()) != ARCHIVE_OK) return ArchiveError(api, a.get(), "close");
  if (out.Close() != 0) return common::OsError("close", tar_path, errno);
  return {};
}

// Output goes into `dir`, not next to the tar: /w/a.tar with dir /w/up gives /w/up/a.tar.gz.
common::Result<std::string> GzipFile(const std::string& tar_path, const std::string& dir) {
  Fd in(open(tar_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) {
    common::Error err = common::OsError("open", tar_path, errno);
    log::Error("<gzip> Can't open source:" + err.Message());
    return err;
  }
  const std::string name = BaseName(tar_path) + ".gz";
  const std::string out_path = common::JoinPath(dir, name);
  Fd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (out.get() < 0) {
    common::Error err = common::OsError("open", out_path, errno);
    // The tar is removed on this path too, because it was already opened.
    unlink(tar_path.c_str());
    return err;
  }
  common::Error err = Deflate(in.get(), tar_path, out.get(), out_path, name);
  // The input is closed and the tar is unlinked whatever Deflate returned.
  in.Close();
  unlink(tar_path.c_str());
  // A close failure counts only when Deflate succeeded, so the first error is kept. Any error
  // removes the partial gzip file.
  if (out.Close() != 0 && !err) err = common::OsError("close", out_path, errno);
  if (err) {
    unlink(out_path.c_str());
    return err;
  }
  return out_path;
}

}  // namespace vlbodvar::system::fsman
