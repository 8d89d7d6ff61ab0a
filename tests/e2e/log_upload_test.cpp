// Log listing and upload in the running daemon: the hub's /var/log is the private hub's, the
// cloud relay simulator hands out the token and the environment, and a real tus server (npm
// @tus/server with its file store, tests/support/tus-server) on HTTPS, with a test CA the private
// hub trusts, receives the archives.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "daemon_fixture.h"
#include "programs.h"
#include "skadi_server.h"
#include "support/gzip_header.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DaemonTest;

// Token the relay simulator hands out; it must show up as the bearer token and never in the
// daemon's log.
constexpr const char* kUploadToken = "eyJhbGciOiJSUzI1NiJ9.bG9nLXVwbG9hZA.c2ln";
// URL for the environment the hub is not in, so an upload sent to the wrong environment never
// reaches the test's store.
constexpr const char* kDeadEndpoint = "https://127.0.0.1:1/files";
// 2 MiB, the size of every PATCH but the last; the creation test recomputes each chunk length from
// it.
constexpr int64_t kChunk = 2 * 1024 * 1024;

// Polls `condition` every 50 ms until `limit`, then checks it once more so a change at the
// deadline still counts.
bool UploadEventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes that do not compress, so the archive spans several chunks.
std::string Noise(size_t size) {
  // Fills the buffer from a 64-bit state changed by three shift-xor steps per byte, each byte
  // being the state's low 8 bits. The output is repeatable from run to run and gzip can't shrink
  // it.
  std::string bytes(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Plain Base64 decoding: every character adds 6 bits, and a byte is emitted once 8 or more are
// pending. Four characters give 24 bits and 3 bytes; "xx==" gives 12 bits, one byte plus 4 dropped
// bits. Decoding stops at the first character outside the alphabet, '=' included.
std::string Unbase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    if (at == std::string::npos) break;
    bits = (bits << 6) | static_cast<uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// Entries of a tar.gz: name to content, or "-> target" for a link.
std::map<std::string, std::string> Entries(const std::string& bytes) {
  // Reads the archive from memory with gzip and tar support; an open failure is only reported, and
  // the loop below then finds no header.
  std::map<std::string, std::string> entries;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string content;
    // Links are recorded by target, not followed, so an archive that stored a link's target
    // contents would fail the comparison.
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      content = std::string("-> ") + archive_entry_symlink(entry);
    } else {
      char buffer[65536];
      la_ssize_t got = 0;
      while ((got = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, got);
    }
    // Keyed by path so the comparison ignores the order of entries in the archive.
    entries[archive_entry_pathname(entry)] = content;
  }
  archive_read_free(a);
  return entries;
}

class LogUploadE2ETest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    std::filesystem::create_directories(store_);
    std::filesystem::create_directories(control_);
    auto pki = sim::MakeTestPki(output_.path().string(), "tus-");
    // Test PKI files go into the output directory; the tus server uses the server certificate and
    // the CA below signs it.
    ASSERT_TRUE(pki.ok()) << pki.error().Message();
    // The private hub trusts the test CA as its only root.
    hub_.WriteFile("/etc/ssl/certs/ca-certificates.crt", Slurp(pki->ca_file));
    tus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "/usr/bin/node", testing::SourceDir() + "/tests/support/tus-server/server.mjs",
            "--cert", pki->server_cert_file, "--key", pki->server_key_file, "--store",
            store_.string(), "--control", control_.string(), "--log", requests_.string()},
        output_.path().string(), output_ / "tus.log");
    // The server prints its port. The next wait also requires the line's newline so the number is
    // complete before it is parsed.
    ASSERT_TRUE(tus_->WaitForOutput("port ", 30s)) << tus_->Output();
    ASSERT_TRUE(UploadEventually([&] { return tus_->Output().find('\n') != std::string::npos; }, 5s));
    const std::string out = tus_->Output();
    // stoi reads the digits after "port " and stops at the first non-digit.
    port_ = std::stoi(out.substr(out.find("port ") + 5));

    // About 5 MiB of noise that doesn't compress, so the archive comes out over 4 MiB and needs at
    // least three 2 MiB PATCH requests.
    app_log_ = Noise(5 * 1024 * 1024 + 12345);
    hub_.WriteFile("/var/log/vlbodvar/app.log", app_log_);
    hub_.WriteFile("/var/log/vlbodvar/sub/old.log", "old\n");
    hub_.WriteFile("/var/log/syslog", "boot\n");
    // The link is made directly in the sandbox's layer directory, pointing out of the log tree.
    // Tests use it to check that links are archived as links and refused as upload targets.
    std::filesystem::create_symlink("/etc/passwd",
                                    hub_.path() / "layer/var/log/vlbodvar/passwd-link");
  }

  // The relay simulator must serve before the daemon starts, since it supplies the token and
  // environment. Both URLs go into the live settings, and the environment decides which one the
  // daemon uses.
  void StartWith(const std::string& env, const std::string& prod, const std::string& beta) {
    relay_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::SkyRelaySimProgram(), "--broker", broker_.uri(),
                                 "--token", kUploadToken, "--env", env},
        work_.path().string(), output_ / "relay.log");
    ASSERT_TRUE(relay_->WaitForOutput("skyrelay-sim: serving", 30s)) << relay_->Output();
    StartDaemon(R"("log_upload_url_prod": ")" + prod + R"(", "log_upload_url_beta": ")" + beta +
                R"(")");
  }
  std::string Endpoint() const { return "https://localhost:" + std::to_string(port_) + "/files"; }

  std::string Upload(const std::string& path) {
    return Send("cmd.fs.upload_to_cloud", "str_map", bus::StrMap{{"path", path}});
  }
  // For requests expected to fail: it checks for an error report and returns its string map, or an
  // empty map when nothing came.
  bus::StrMap AnswerMap(const std::string& uid, std::chrono::seconds wait = 30s) {
    auto answer = Answer(uid, wait);
    EXPECT_TRUE(answer && answer->Payload) << "no answer";
    if (!answer || !answer->Payload) return {};
    EXPECT_EQ(answer->Payload->Type, "evt.app.error_report");
    return answer->Payload->GetStrMapValue().value_or(bus::StrMap{});
  }

  // The requests the tus server saw, in order.
  std::vector<common::Json> Requests() const {
    // The tus server writes one JSON line per request; lines that don't parse, such as one still
    // being written, are skipped.
    std::vector<common::Json> lines;
    std::ifstream in(requests_);
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = common::ParseJson(line);
      if (parsed.ok()) lines.push_back(*parsed);
    }
    return lines;
  }
  // A file in the control directory turns a server behaviour on while it exists; "fail-create" and
  // "hold-patch" are used below.
  void Switch(const std::string& name, bool on) {
    if (on) {
      std::ofstream(control_ / name) << "on";
    } else {
      std::filesystem::remove(control_ / name);
    }
  }

  void ExpectNoTokenInTheLog() {
    EXPECT_EQ(daemon_->Output().find(kUploadToken), std::string::npos) << "the token was logged";
    // The token's tail from character 20 is checked too, so a partial leak also fails.
    EXPECT_EQ(daemon_->Output().find(std::string(kUploadToken).substr(20)), std::string::npos);
  }

  std::filesystem::path store_ = output_.path() / "store";
  std::filesystem::path control_ = output_.path() / "control";
  std::filesystem::path requests_ = output_.path() / "requests.jsonl";
  std::unique_ptr<ChildProcess> tus_;
  std::unique_ptr<ChildProcess> relay_;
  int port_ = 0;
  std::string app_log_;
};

// A beta hub sends a directory to the beta endpoint: one creation, then 2 MiB chunks, every
// request with the protocol version and the bearer token; the stored bytes are the archive with
// the directory's files under its name, the link inside kept as a link.
TEST_F(LogUploadE2ETest, ADirectoryArrivesInChunksAtTheEndpointOfTheHubsEnvironment) {
  // The hub is beta and the prod URL leads nowhere, so anything stored proves the beta endpoint
  // was chosen.
  StartWith("beta", kDeadEndpoint, Endpoint());
  const std::string uid = Upload("/var/log/vlbodvar/");
  auto answer = Answer(uid, 120s);
  ASSERT_TRUE(answer && answer->Payload) << daemon_->Output();
  EXPECT_EQ(answer->Payload->Type, "evt.fs.upload_report") << daemon_->Output();
  EXPECT_EQ(answer->Payload->GetStringValue().value_or(""), "ok");

  const auto requests = Requests();
  ASSERT_GE(requests.size(), 4u);
  const common::Json& create = requests[0];
  EXPECT_EQ(create["method"], "POST");
  EXPECT_EQ(create["url"], "/files");
  const std::string metadata = create["headers"].value("upload-metadata", "");
  // Metadata has the form "filename <base64>"; its 9-character key and space are removed before
  // decoding.
  ASSERT_EQ(metadata.rfind("filename ", 0), 0u) << metadata;
  const std::string filename = Unbase64(metadata.substr(9));
  // Shape of the name: same length as the sample, fixed prefix, and 'T' at index 19, because
  // "vlbodvar_" is 9 characters and the date 10.
  EXPECT_TRUE(filename.size() == std::string("vlbodvar_2024-05-01T13:45:07.tar.gz").size() &&
              filename.rfind("vlbodvar_20", 0) == 0 && filename.find('T') == 19 &&
              filename.ends_with(".tar.gz"))
      << filename;
  const int64_t length = std::stoll(create["headers"].value("upload-length", "-1"));
  EXPECT_EQ(create["headers"].value("content-length", ""), "0");

  int64_t offset = 0;
  // Request 0 is the creation and has only the common headers checked. Each later PATCH must start
  // at the running offset and carry min(2 MiB, remaining) bytes; a 5.3 MiB archive gives 2, 2 and
  // 1.3 MiB at offsets 0, 2 and 4 MiB.
  for (size_t i = 0; i < requests.size(); ++i) {
    const common::Json& request = requests[i];
    EXPECT_EQ(request["headers"].value("tus-resumable", ""), "1.0.0") << i;
    EXPECT_EQ(request["headers"].value("authorization", ""), std::string("Bearer ") + kUploadToken) << i;
    if (i == 0) continue;
    EXPECT_EQ(request["method"], "PATCH");
    EXPECT_EQ(request["url"].get<std::string>().rfind("/files/", 0), 0u);
    EXPECT_EQ(request["headers"].value("content-type", ""), "application/offset+octet-stream");
    EXPECT_EQ(request["headers"].value("upload-offset", ""), std::to_string(offset));
    const int64_t chunk = std::min<int64_t>(kChunk, length - offset);
    EXPECT_EQ(request["headers"].value("content-length", ""), std::to_string(chunk));
    offset += chunk;
  }
  EXPECT_EQ(offset, length);
  // Exactly one creation plus ceil(length / 2 MiB) PATCH requests, so no chunk is resent.
  EXPECT_EQ(requests.size(), 1u + static_cast<size_t>((length + kChunk - 1) / kChunk));

  // The upload id is the PATCH URL after "/files/", 7 characters; the file store keeps the bytes
  // under that name.
  const std::string id = requests[1]["url"].get<std::string>().substr(7);
  const std::string stored = Slurp(store_ / id);
  ASSERT_EQ(static_cast<int64_t>(stored.size()), length);
  // The gzip header's stored name must equal the announced filename.
  EXPECT_EQ(testing::GzipHeaderName(stored), filename);
  const std::map<std::string, std::string> expected{{"vlbodvar/app.log", app_log_},
                                                    {"vlbodvar/passwd-link", "-> /etc/passwd"},
                                                    {"vlbodvar/sub/old.log", "old\n"}};
  EXPECT_EQ(Entries(stored), expected);
  ExpectNoTokenInTheLog();
}

// libcurl and libarchive (and what they pull in) are mapped only while an upload needs them: not
// after the start, and no longer once the upload has been reported.
TEST_F(LogUploadE2ETest, TheTransferLibrariesAreMappedNeitherAtStartNorAfterAnUpload) {
  StartWith("prod", Endpoint(), kDeadEndpoint);
  const auto mapped = [&] {
    // The daemon's current mappings from /proc; a library counts as mapped when its file name
    // appears anywhere in them.
    const std::string maps = Slurp("/proc/" + std::to_string(daemon_->pid()) + "/maps");
    std::string found;
    for (const char* library : {"/libcurl.so", "/libarchive.so", "/libgnutls.so", "/libicuuc.so"}) {
      if (maps.find(library) != std::string::npos) found += std::string(library) + " ";
    }
    return found;
  };
  EXPECT_EQ(mapped(), "");

  auto answer = Answer(Upload("/var/log/syslog"), 60s);
  ASSERT_TRUE(answer && answer->Payload) << daemon_->Output();
  EXPECT_EQ(answer->Payload->GetStringValue().value_or(""), "ok") << daemon_->Output();
  // Unmapping may follow the report, so the check polls for up to 10 s instead of testing once.
  EXPECT_TRUE(UploadEventually([&] { return mapped().empty(); }, 10s)) << mapped();
}

TEST_F(LogUploadE2ETest, ACreationAnswered500IsReportedWithTheServicesWords) {
  StartWith("prod", Endpoint(), kDeadEndpoint);
  // The server now answers the creation with 500. The answer must carry the status, the log must
  // carry the service's words, and no PATCH may follow the POST.
  Switch("fail-create", true);
  auto value = AnswerMap(Upload("/var/log/syslog"), 60s);
  EXPECT_EQ(value["op"], "upload");
  EXPECT_EQ(value["err_code"], "E1");
  EXPECT_EQ(value["req_cmd"], "cmd.fs.upload_to_cloud");
  EXPECT_EQ(value["err_text"], "unexpected status code: 500");
  EXPECT_NE(daemon_->Output().find("Failed to create new uploader from file : oops"),
            std::string::npos)
      << daemon_->Output();
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  ExpectNoTokenInTheLog();
}

TEST_F(LogUploadE2ETest, ASecondUploadWhileOneRunsIsRefusedAndOneAfterItAccepted) {
  StartWith("prod", Endpoint(), kDeadEndpoint);
  // The server holds PATCH requests, keeping the first upload running until it is released.
  Switch("hold-patch", true);
  const std::string first = Upload("/var/log/vlbodvar");
  // A PATCH as the newest request shows that the creation is done and the transfer is under way.
  ASSERT_TRUE(UploadEventually([&] {
    const auto requests = Requests();
    return requests.size() >= 2 && requests.back()["method"] == "PATCH";
  })) << daemon_->Output();

  auto refused = AnswerMap(Upload("/var/log/syslog"));
  EXPECT_EQ(refused["err_text"], "one uploading task is in progress");
  EXPECT_EQ(refused["op"], "upload");
  // Other locked commands run meanwhile: the lock was released when the upload started.
  auto listing = Ask("cmd.fs.get_list", "string", std::string("/var/log/vlbodvar"));
  EXPECT_EQ(listing.Type, "evt.fs.list_of_files_report");

  // Releasing the held PATCH lets the first upload finish, after which a new upload is accepted
  // again.
  Switch("hold-patch", false);
  auto done = Answer(first, 120s);
  ASSERT_TRUE(done && done->Payload);
  EXPECT_EQ(done->Payload->Type, "evt.fs.upload_report");
  auto again = Answer(Upload("/var/log/syslog"), 60s);
  ASSERT_TRUE(again && again->Payload);
  EXPECT_EQ(again->Payload->Type, "evt.fs.upload_report");
}

// A stop cuts a running transfer short: the dispatcher joins its upload task and the daemon
// ends cleanly without waiting for the service.
TEST_F(LogUploadE2ETest, AStopDuringAnUploadEndsItPromptly) {
  StartWith("prod", Endpoint(), kDeadEndpoint);
  Switch("hold-patch", true);
  Upload("/var/log/vlbodvar");
  ASSERT_TRUE(UploadEventually([&] {
    const auto requests = Requests();
    return requests.size() >= 2 && requests.back()["method"] == "PATCH";
  })) << daemon_->Output();
  // The stop is timed from the signal. It must end with status 0 well before the held request
  // would ever be answered.
  const auto asked = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  // Releases the server's hold after the daemon is gone.
  Switch("hold-patch", false);
}

// Whatever leads out of /var/log is refused before anything is read or sent; listing shows the
// tree with its link, not what the link points at.
TEST_F(LogUploadE2ETest, PathsOutsideTheLogTreeAreRefusedAndNothingIsSent) {
  StartWith("prod", Endpoint(), kDeadEndpoint);
  // Ways out of the tree: an outside directory, a ".." escape, a link pointing outside, a relative
  // path, and a sibling whose name only starts with "/var/log".
  for (const std::string path : {"/etc", "/var/log/../../etc/passwd",
                                 "/var/log/vlbodvar/passwd-link", "var/log/syslog", "/var/logs"}) {
    auto value = AnswerMap(Upload(path));
    EXPECT_EQ(value["op"], "upload") << path;
    EXPECT_EQ(value["err_code"], "E1") << path;
  }
  auto refused = Ask("cmd.fs.get_list", "string", std::string("/etc"));
  EXPECT_EQ(refused.Type, "evt.app.error_report");
  auto value = refused.GetStrMapValue().value_or(bus::StrMap{});
  EXPECT_EQ(value["op"], "get_list");
  EXPECT_EQ(value["err_text"].rfind("can't get list of files . Err:", 0), 0u);
  // No request reached the tus server, so every refusal happened before any transfer.
  EXPECT_TRUE(Requests().empty());

  auto listing = Ask("cmd.fs.get_list", "string", std::string("/var/log/vlbodvar/"));
  auto list = listing.GetObjectValue();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> paths;
  // The listing starts with the directory itself, then lists the link as its own entry and the
  // subdirectory with its file.
  for (const auto& record : *list) paths.push_back(record["FullPath"]);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/var/log/vlbodvar/", "/var/log/vlbodvar/app.log",
                                      "/var/log/vlbodvar/passwd-link", "/var/log/vlbodvar/sub",
                                      "/var/log/vlbodvar/sub/old.log"}));
  // Size is compared with the exact number of noise bytes written, so it must be the file's own
  // size.
  EXPECT_EQ((*list)[1]["Size"], static_cast<int64_t>(app_log_.size()));
}

}  // namespace
}  // namespace vlbodvar
