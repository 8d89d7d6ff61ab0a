// The log lister, the path guard, the archive and the tus helpers.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/gzip_header.h"
#include "support/temp_dir.h"
#include "system/fsman/file_list.h"
#include "system/fsman/fs_manager.h"
#include "system/fsman/log_archive.h"
#include "system/fsman/log_paths.h"
#include "system/fsman/tus_answer.h"
#include "system/fsman/tus_client.h"

namespace vlbodvar::system::fsman {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A log tree: files, a nested directory, an empty one, links in and out.
class LogTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "log";
    tmp_.Write("log/syslog", "line one\n");
    tmp_.Write("log/app/b.log", std::string(100000, 'b'));
    tmp_.Write("log/app/a.log", "aaa");
    fs::create_directories(root_ + "/empty");
    tmp_.Write("secret/passwd", "root:x:0:0");
    fs::create_directory_symlink(tmp_ / "secret", root_ + "/out");
    fs::create_symlink("../syslog", root_ + "/app/current");
  }
  TempDir tmp_;
  std::string root_;
};

TEST_F(LogTree, GuardAllowsOnlyTheRootAndWhatLiesBelowIt) {
  fs::create_directories(tmp_ / "log2");
  struct Case {
    std::string path;
    bool allowed;
    std::string resolved;
  } cases[] = {
      {root_, true, root_},
      {root_ + "/", true, root_},
      {root_ + "/app/../syslog", true, root_ + "/syslog"},
      {root_ + "/app/current", true, root_ + "/syslog"},  // a link that stays inside
      {root_ + "/not-yet", true, root_ + "/not-yet"},     // missing: taken lexically
      {root_ + "/out", false, ""},                        // a link that leads out
      {root_ + "/out/passwd", false, ""},
      {root_ + "/..", false, ""},
      {root_ + "/../secret/passwd", false, ""},
      {root_ + "/missing/../../secret", false, ""},
      {tmp_ / "log2", false, ""},  // a sibling sharing the prefix
      {"/etc/passwd", false, ""},
      {"log/syslog", false, ""},  // relative
      {"", false, ""},
      {root_ + std::string("\0/../../etc", 11), false, ""},
  };
  for (const Case& c : cases) {
    auto got = ResolveUnder(c.path, root_ + "/");
    EXPECT_EQ(got.ok(), c.allowed) << c.path << ": " << got.error().Message();
    if (got.ok()) {
      EXPECT_EQ(*got, c.resolved) << c.path;
    }
  }
  EXPECT_EQ(ResolveUnder("log/syslog", root_).error().Message(),
            "path \"log/syslog\" is not absolute");
  EXPECT_EQ(ResolveUnder("/etc/passwd", root_).error().Message(),
            "path \"/etc/passwd\" is outside " + root_);
}

TEST_F(LogTree, ListsInLexicalOrderWithLinksListedButNotFollowed) {
  auto files = GetListOfFiles(root_, root_ + "/");
  ASSERT_TRUE(files.ok()) << files.error().Message();
  std::vector<std::string> paths;
  for (const FileRec& f : *files) paths.push_back(f.FullPath);
  EXPECT_EQ(paths, (std::vector<std::string>{root_ + "/", root_ + "/app", root_ + "/app/a.log",
                                             root_ + "/app/b.log", root_ + "/app/current",
                                             root_ + "/empty", root_ + "/out", root_ + "/syslog"}));
  EXPECT_EQ((*files)[0], (FileRec{"log", root_ + "/", (*files)[0].Size, true}));
  EXPECT_EQ((*files)[3], (FileRec{"b.log", root_ + "/app/b.log", 100000, false}));
  // The link to the outside is an entry of its own (not a directory) and nothing below it shows.
  EXPECT_EQ((*files)[6].Name, "out");
  EXPECT_FALSE((*files)[6].IsDir);
  EXPECT_EQ((*files)[6].Size, static_cast<int64_t>((tmp_ / "secret").size()));

  const common::Json json = FileListJson(*files);
  EXPECT_EQ(common::WriteJson(json[3]), R"({"Name":"b.log","FullPath":")" + root_ +
                                            R"(/app/b.log","Size":100000,"IsDir":false})");
  EXPECT_TRUE(FileListJson({}).is_null());
}

// The walks open each entry from its directory's descriptor: no link is followed, at the end or
// on the way, and nothing outside that directory is reached.
TEST_F(LogTree, EntriesAreOpenedBeneathTheirDirectoryWithoutLinks) {
  const int root = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  struct Case {
    const char* name;
    int flags;
    bool opens;
  } cases[] = {
      {"app", O_RDONLY | O_DIRECTORY, true},  {"syslog", O_RDONLY, true},
      {"out", O_RDONLY | O_DIRECTORY, false},  // a link to a directory outside
      {"out/passwd", O_RDONLY, false},         // through it
      {"app/current", O_RDONLY, false},        // a link at the end
      {"../secret/passwd", O_RDONLY, false},   // out of the directory
      {"/etc/passwd", O_RDONLY, false},
  };
  for (const auto& c : cases) {
    const int fd = OpenBeneath(root, c.name, c.flags);
    EXPECT_EQ(fd >= 0, c.opens) << c.name;
    if (fd >= 0) close(fd);
  }
  close(root);
}

// The walk ends where the next entry would pass a limit; what it gives is the start of the whole
// listing.
TEST_F(LogTree, ListingEndsAtItsLimitsWithTheStartOfTheWholeList) {
  bool truncated = true;
  auto all = GetListOfFiles(root_, root_ + "/", &truncated);
  ASSERT_TRUE(all.ok());
  EXPECT_FALSE(truncated);
  ASSERT_EQ(all->size(), 8u);
  const common::Json json = FileListJson(*all);
  size_t first_three = 0;  // the records as the answer writes them, each with a comma
  for (size_t i = 0; i < 3; ++i) first_three += common::WriteJson(json[i]).size() + 1;

  struct Case {
    const char* label;
    ListingLimits limits;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"entries", {3, kMaxListingBytes}, 3},
      {"bytes", {kMaxListedEntries, first_three}, 3},
      {"a byte short", {kMaxListedEntries, first_three - 1}, 2},
      {"all fit exactly", {8, kMaxListingBytes}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto files = GetListOfFiles(root_, root_ + "/", &truncated, c.limits);
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(*files, std::vector<FileRec>(all->begin(), all->begin() + c.kept));
    EXPECT_EQ(truncated, c.kept < all->size());
  }
}

TEST_F(LogTree, AnEmptyDirectoryListsItselfWithItsPathUnchanged) {
  auto files = GetListOfFiles(root_ + "/empty", root_ + "/empty/");
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Name, "empty");
  EXPECT_EQ((*files)[0].FullPath, root_ + "/empty/");
  EXPECT_TRUE((*files)[0].IsDir);
}

TEST_F(LogTree, AMissingRootIsAnError) {
  auto files = GetListOfFiles(root_ + "/none");
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().Message(), "lstat " + root_ + "/none: no such file or directory");
}

// A directory of twelve files, made in an order unlike the sorted one.
class WideDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"k", "c", "a", "l", "e", "g", "b", "j", "d", "i", "f", "h"}) {
      tmp_.Write(std::string("wide/") + name, "");
      sorted_.emplace_back(name);
    }
    std::sort(sorted_.begin(), sorted_.end());
  }
  std::vector<std::string> First(size_t count) const {
    return {sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(count)};
  }
  TempDir tmp_;
  std::vector<std::string> sorted_;
};

// Past its cap a directory is an error, for a caller that needs every name; one that wants the
// start of the sorted names gets exactly that, and is told that names were left out.
TEST_F(WideDirectory, NamesAreReadWithinACap) {
  const std::string dir = tmp_ / "wide";
  auto all = ReadDirectoryNames(dir, 12);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(*all, sorted_);
  auto over = ReadDirectoryNames(dir, 10);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "directory " + dir + " holds more than 10 entries");

  struct Case {
    size_t cap;
    bool cut;
  };
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{10, true}, Case{11, true},
                        Case{12, false}, Case{40, false}}) {
    SCOPED_TRACE(c.cap);
    bool cut = !c.cut;
    auto first = ReadFirstDirectoryNames(dir, c.cap, &cut);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, First(std::min<size_t>(c.cap, 12)));
    EXPECT_EQ(cut, c.cut);
  }
  EXPECT_EQ(ReadFirstDirectoryNames(tmp_ / "none", 5).error().Message(),
            "open " + (tmp_ / "none") + ": no such file or directory");
}

// A listing that stops inside a wide directory is the start of the whole one and says it was
// cut, also where the entries kept fill it to the last place.
TEST_F(WideDirectory, AListingOfAWideDirectoryIsCutAtItsLimit) {
  for (const size_t entries : {size_t{5}, size_t{13}, size_t{14}}) {
    SCOPED_TRACE(entries);
    bool truncated = entries == 14;
    auto files = GetListOfFiles(tmp_ / "wide", "", &truncated, {entries, kMaxListingBytes});
    ASSERT_TRUE(files.ok());
    std::vector<std::string> names;
    for (size_t i = 1; i < files->size(); ++i) names.push_back((*files)[i].Name);
    EXPECT_EQ(names, First(std::min<size_t>(entries - 1, 12)));
    EXPECT_EQ(truncated, entries < 13);
  }
  // Below the root, the walk cuts a wide directory the same way.
  tmp_.Write("top/a", "");
  std::filesystem::rename(tmp_ / "wide", tmp_ / "top/b");
  tmp_.Write("top/c", "");
  bool truncated = false;
  auto files = GetListOfFiles(tmp_ / "top", "", &truncated, {6, kMaxListingBytes});
  ASSERT_TRUE(files.ok());
  std::vector<std::string> paths;
  for (const FileRec& file : *files) paths.push_back(file.FullPath);
  EXPECT_EQ(paths,
            (std::vector<std::string>{tmp_ / "top", tmp_ / "top/a", tmp_ / "top/b",
                                      tmp_ / "top/b/a", tmp_ / "top/b/b", tmp_ / "top/b/c"}));
  EXPECT_TRUE(truncated);
}

// As an unprivileged user (root reads every directory): an unreadable directory below the root
// is skipped and the walk goes on; an unreadable root fails the listing.
void ListAsNobody(const std::string& root, const std::string& locked) {
  if (geteuid() == 0 && setresgid(65534, 65534, 65534) != 0) std::exit(3);
  if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) std::exit(3);
  auto files = GetListOfFiles(root);
  if (!files.ok() || files->size() != 3 || (*files)[1].Name != "a" || (*files)[2].Name != "z") {
    std::exit(1);
  }
  auto failed = GetListOfFiles(locked);
  if (failed.ok() || failed.error().Message() != "open " + locked + ": permission denied") {
    std::exit(2);
  }
  std::exit(0);
}

TEST(LogListing, UnreadableDirectoriesAreSkippedBelowTheRootAndFailAtIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  tmp.Write("log/a", "1");
  tmp.Write("log/locked/hidden", "2");
  tmp.Write("log/z", "3");
  chmod((tmp / "log/locked").c_str(), 0);
  EXPECT_EXIT(ListAsNobody(tmp / "log", tmp / "log/locked"), ::testing::ExitedWithCode(0), "");
  chmod((tmp / "log/locked").c_str(), 0755);
}

// The entries of a tar.gz as libarchive reads them back: name to content, or "-> target" for a
// link.
std::map<std::string, std::string> ReadBack(const std::string& path) {
  std::map<std::string, std::string> entries;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string content;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      content = std::string("-> ") + archive_entry_symlink(entry);
    } else {
      char buffer[8192];
      la_ssize_t got = 0;
      while ((got = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, got);
    }
    entries[archive_entry_pathname(entry)] = content;
  }
  archive_read_free(a);
  return entries;
}

// The name field of a gzip header.
std::string GzipName(const std::string& path) {
  TempDir unused;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return testing::GzipHeaderName(std::move(bytes));
}

TEST_F(LogTree, ADirectoryIsPackedUnderItsBaseNameWithLinksKeptAsLinks) {
  TempDir work;
  const std::string tar = work / "log_x.tar";
  ASSERT_FALSE(PackTar(root_, tar));
  auto gz = GzipFile(tar, work.path().string());
  ASSERT_TRUE(gz.ok()) << gz.error().Message();
  EXPECT_EQ(*gz, work / "log_x.tar.gz");
  EXPECT_FALSE(work.Exists("log_x.tar"));
  EXPECT_EQ(GzipName(*gz), "log_x.tar.gz");
  const std::map<std::string, std::string> expected{{"log/app/a.log", "aaa"},
                                                    {"log/app/b.log", std::string(100000, 'b')},
                                                    {"log/app/current", "-> ../syslog"},
                                                    {"log/out", "-> " + (tmp_ / "secret")},
                                                    {"log/syslog", "line one\n"}};
  EXPECT_EQ(ReadBack(*gz), expected);
}

TEST_F(LogTree, AFileIsPackedAloneAndADirectoryOfDirectoriesGivesNoEntries) {
  TempDir work;
  ASSERT_FALSE(PackTar(root_ + "/syslog", work / "s.tar"));
  auto gz = GzipFile(work / "s.tar", work.path().string());
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(ReadBack(*gz), (std::map<std::string, std::string>{{"syslog", "line one\n"}}));

  fs::create_directories(root_ + "/only/dirs/here");
  ASSERT_FALSE(PackTar(root_ + "/only", work / "o.tar"));
  auto empty = GzipFile(work / "o.tar", work.path().string());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(ReadBack(*empty).empty());

  common::Error missing = PackTar(root_ + "/none", work / "n.tar");
  EXPECT_EQ(missing.Message(), "lstat " + root_ + "/none: no such file or directory");
}

TEST(ArchiveName, BaseNameAndLocalTimeToTheSecond) {
  setenv("TZ", "Europe/Oslo", 1);
  tzset();
  const auto at = std::chrono::system_clock::from_time_t(1714563907);  // 11:45:07 UTC
  EXPECT_EQ(ArchiveName("/var/log/syslog", at), "syslog_2024-05-01T13:45:07.tar");
  EXPECT_EQ(ArchiveName("/var/log/vlbodvar/", at), "vlbodvar_2024-05-01T13:45:07.tar");
  unsetenv("TZ");
  tzset();
}

TEST(Tus, Base64MetadataValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"syslog_2024-05-01T13:45:07.tar.gz", "c3lzbG9nXzIwMjQtMDUtMDFUMTM6NDU6MDcudGFyLmd6"},
      {std::string("\xff\x00\x80", 3), "/wCA"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64(in), out) << in;
}

TEST(Tus, UploadOffsets) {
  const std::pair<std::string, int64_t> good[] = {
      {"0", 0}, {"2097152", 2097152}, {"9223372036854775807", INT64_MAX}};
  for (const auto& [text, value] : good) EXPECT_EQ(ParseUploadOffset(text).value_or(-1), value);
  for (const char* bad :
       {"", "-1", "+1", " 1", "1 ", "0x10", "9223372036854775808", "99999999999999999999", "1.5"}) {
    EXPECT_FALSE(ParseUploadOffset(bad).ok()) << bad;
  }
}

TEST(Tus, HeadersOfTheFinalAnswerCount) {
  TusAnswerHeaders headers;
  for (const char* line :
       {"HTTP/1.1 100 Continue\r\n", "Upload-Offset: 5\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
        "location:  /files/abc \r\n", "Tus-Resumable: 1.0.0\r\n", "\r\n"}) {
    headers.Feed(line);
  }
  EXPECT_EQ(headers.Location(), "/files/abc");
  EXPECT_FALSE(headers.UploadOffset().has_value());
}

TEST(Tus, LocationsResolveAgainstTheEndpointAndStayOnHttps) {
  const std::string endpoint = "https://logs.example.test/files";
  const std::pair<std::string, std::string> good[] = {
      {"/files/abc", "https://logs.example.test/files/abc"},
      {"files/abc", "https://logs.example.test/files/abc"},
      {"https://up.example.test/files/x", "https://up.example.test/files/x"}};
  for (const auto& [location, url] : good) {
    auto got = ResolveLocation(endpoint, location);
    EXPECT_EQ(got.value_or(""), url) << location << got.error().Message();
  }
  for (const char* bad : {"", "http://logs.example.test/files/abc", "ftp://x/y"}) {
    EXPECT_FALSE(ResolveLocation(endpoint, bad).ok()) << bad;
  }
}

TEST(Tus, TheClientRefusesWhatItCannotUseWithoutShowingTheToken) {
  EXPECT_FALSE(TusClient::New("http://logs.example.test/files", "t").ok());
  EXPECT_FALSE(TusClient::New("", "t").ok());
  EXPECT_FALSE(TusClient::New("https://logs.example.test/files", "").ok());
  auto injected = TusClient::New("https://logs.example.test/files", "abc\r\nX-Evil: 1");
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error().Message().find("abc"), std::string::npos);
}

TEST_F(LogTree, AFailedUploadLeavesNothingInTheWorkingDirectory) {
  TempDir work;
  // Nothing listens on port 1: the creation fails after the packing.
  FsManager manager("tok-secret", "https://127.0.0.1:1/files");
  ASSERT_FALSE(manager.Init());
  common::Error err = manager.CompressAndUpload(root_, work.path().string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("tok-secret"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(work.path()));
  // A source that does not exist fails at the packing, and leaves nothing either.
  EXPECT_TRUE(manager.CompressAndUpload(root_ + "/none", work.path().string()));
  EXPECT_TRUE(fs::is_empty(work.path()));
}

}  // namespace
}  // namespace vlbodvar::system::fsman
