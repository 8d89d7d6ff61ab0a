// The dispatcher's log commands: listing and upload requests, the log-tree guard, the refusals
// and answers, and the one-upload-at-a-time flag. Transfers to a real tus service are covered
// end to end.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "bus/transport/payload_limits.h"
#include "handler/dispatcher_messages.h"
#include "handler/zent_cmd_handler.h"
#include "internal/locker/locker.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "system/app_manager_fixture.h"

namespace vlbodvar::handler {
namespace {

using namespace test;

using namespace std::chrono_literals;

// Nothing listens there: an upload fails when it connects, after the packing.
constexpr const char* kDeadEndpoint = "https://127.0.0.1:1/files";

// The path goes under the "path" key, and kRspTopic is set so that refusals and answers land where
// OnlyAnswerMap and SentTo look for them.
bus::ZentMessage Upload(const std::string& path) {
  bus::ZentMessage m =
      bus::NewStrMapMessage("cmd.fs.upload_to_cloud", "vlbodvar", bus::StrMap{{"path", path}});
  m.ResponseToTopic = kRspTopic;
  return m;
}

// Builds a temporary tree with two files under log/, a file under outside/ beyond the log root,
// and an empty work directory. The handler gets callbacks for the token, environment and URL, and
// each test steers them by editing the fields below.
class FileCommandsTest : public ::testing::Test {
 protected:
  FileCommandsTest() {
    logs_ = tmp_ / "log";
    tmp_.Write("log/syslog", "boot\n");
    tmp_.Write("log/app/a.log", "a");
    tmp_.Write("outside/secret", "s");
    std::filesystem::create_directories(tmp_ / "work");
    ZentCmdHandler::Collaborators c;
    c.mqtt = bus_;
    c.appman = &fx_.manager();
    c.locker = &locker_;
    c.clock = clock_;
    // Each call is counted, and an empty token_ yields an error, so clearing token_ drives the
    // no-token path.
    c.cloud_token = [this]() -> common::Result<std::string> {
      ++token_requests_;
      if (token_.empty()) return common::Error("no token");
      return token_;
    };
    c.cloud_environment = [this] { return environment_; };
    // Records the environment it was asked about so the failed-upload test can check "beta" was
    // passed; "beta" selects beta_url_ and any other value selects prod_url_.
    c.log_upload_url = [this](const std::string& env) {
      asked_environment_ = env;
      return env == "beta" ? beta_url_ : prod_url_;
    };
    c.log_root = logs_;
    c.upload_work_dir = tmp_ / "work";
    handler_ = ZentCmdHandler::New(std::move(c));
  }

  Outcome Route(const bus::ZentMessage& message) {
    return handler_->RouteZentMessage(Inbound(message), false);
  }

  // The one answer sent so far, as a string map.
  bus::StrMap OnlyAnswerMap() {
    auto sent = bus_->SentMessages();
    // EXPECT rather than ASSERT so the method can still return; the guard on the next line keeps
    // sent[0] from indexing an empty vector.
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    return sent[0].msg.GetStrMapValue().value_or(bus::StrMap{});
  }

  testing::TempDir tmp_;
  std::string logs_;
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  system::test::AppManagerFixture fx_;
  std::unique_ptr<internal::locker::Locker> locker_holder_ = internal::locker::NewLocker();
  // Bound to the object that locker_holder_ owns, so locker_holder_ has to be declared, and
  // therefore built, before this reference.
  internal::locker::Locker& locker_ = *locker_holder_;
  std::string token_ = "tok-123";
  std::atomic<int> token_requests_{0};
  std::string environment_ = "prod";
  std::string asked_environment_;
  // Both URLs default to the dead endpoint, so an upload that passes every check gets through
  // packing and then fails to connect.
  std::string prod_url_ = kDeadEndpoint;
  std::string beta_url_ = kDeadEndpoint;
  std::shared_ptr<ZentCmdHandler> handler_;
};

TEST_F(FileCommandsTest, AnEmptyListRequestListsTheLogTree) {
  bus::ZentMessage request = bus::NewStringMessage("cmd.fs.get_list", "vlbodvar", "");
  Outcome outcome = Route(request);
  ASSERT_TRUE(outcome.response.has_value());
  EXPECT_EQ(outcome.response->Type, "evt.fs.list_of_files_report");
  EXPECT_EQ(outcome.response->CorrelationID, request.UID);
  auto sent = bus_->SentTo("pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1");
  ASSERT_EQ(sent.size(), 1u);
  auto list = WireValue(sent[0].msg);
  ASSERT_TRUE(list.ok());
  // Four entries: the root (logs_ + "/", a directory), "app", "app/a.log" and "syslog", with
  // "syslog" last in the order.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0]["FullPath"], logs_ + "/");
  EXPECT_EQ((*list)[0]["IsDir"], true);
  EXPECT_EQ((*list)[3]["Name"], "syslog");
}

// A log tree far larger than a message may be: the answer holds the start of the listing and
// stays inside the bus's message size, and the cut is logged.
TEST_F(FileCommandsTest, AHugeListingIsCutToFitAMessage) {
  testing::LogCapture logs;
  const std::string padding(200, 'p');
  // Each name is "NNNN-" plus 200 p's plus ".log", 209 characters, so 2500 of them make about 522
  // KB of names alone, before full paths and JSON.
  for (int i = 0; i < 2500; ++i) {
    tmp_.Write(fmt::format("log/many/{:04}-{}.log", i, padding), "");
  }
  bus::ZentMessage request = bus::NewStringMessage("cmd.fs.get_list", "vlbodvar", "");
  ASSERT_TRUE(Route(request).response.has_value());
  auto sent = bus_->SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  const std::string wire = sent[0].msg.SerializeToJson().value();
  EXPECT_LE(wire.size(), bus::transport::kMaxWirePayload);
  auto list = WireValue(sent[0].msg);
  ASSERT_TRUE(list.ok());
  ASSERT_GT(list->size(), 100u);
  EXPECT_LT(list->size(), 2500u);
  // The start of the lexical order: the root, "app" and its file, "many" and its first files.
  EXPECT_EQ((*list)[3]["FullPath"], logs_ + "/many");
  EXPECT_EQ((*list)[4]["Name"], "0000-" + padding + ".log");
  // Four entries (root, app, app/a.log, many) come before file 0000 at index 4, so index k holds
  // file k-4; a 150-entry listing ends with file 0145.
  EXPECT_EQ((*list)[list->size() - 1]["Name"],
            fmt::format("{:04}-{}.log", list->size() - 5, padding));
  EXPECT_EQ(logs.WithPrefix("Operation cmd.fs.get_list: the list of files under " + logs_ +
                            "/ ends after " + std::to_string(list->size()) + " entries")
                .size(),
            1u);
}

TEST_F(FileCommandsTest, ListingOutsideTheLogTreeIsAnsweredWithAnErrorReport) {
  // A link inside the log tree that points outside it; the listing must refuse it even though its
  // path text starts with logs_.
  std::filesystem::create_directory_symlink(tmp_ / "outside", logs_ + "/link");
  // Covers an absolute outside path, a ".." escape, the link, a relative path, a system directory
  // and a missing path; each one must give exactly one error report.
  for (const std::string& path : {tmp_ / "outside", logs_ + "/../outside", logs_ + "/link",
                                  std::string("log"), std::string("/etc"), logs_ + "/missing"}) {
    bus_->ClearSent();
    bus::ZentMessage request = bus::NewStringMessage("cmd.fs.get_list", "vlbodvar", path);
    request.ResponseToTopic = kRspTopic;
    Route(request);
    auto sent = bus_->SentTo(kRspTopic);
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0].msg.Type, "evt.app.error_report");
    auto value = sent[0].msg.GetStrMapValue().value_or(bus::StrMap{});
    EXPECT_EQ(value["op"], "get_list");
    EXPECT_EQ(value["err_code"], "E1");
    EXPECT_EQ(value["req_cmd"], "cmd.fs.get_list");
    EXPECT_EQ(value["err_text"].rfind("can't get list of files . Err:", 0), 0u)
        << value["err_text"];
    // The refusal must not reveal the name of the file lying outside the tree.
    EXPECT_EQ(value["err_text"].find("secret"), std::string::npos);
  }
}

TEST_F(FileCommandsTest, MalformedRequestsAreLoggedAndNotAnswered) {
  testing::LogCapture logs;
  Route(bus::NewNullMessage("cmd.fs.get_list", "vlbodvar"));
  EXPECT_EQ(logs.WithMessage("Request cmd.fs.get_list has value in wrong format").size(), 1u);
  Route(bus::NewStringMessage("cmd.fs.upload_to_cloud", "vlbodvar", "/var/log"));
  EXPECT_EQ(logs.WithMessage("Request cmd.fs.upload_to_cloud has value in wrong format").size(),
            1u);
  // No path: nothing is uploaded and nothing answered.
  Route(bus::NewStrMapMessage("cmd.fs.upload_to_cloud", "vlbodvar", bus::StrMap{}));
  // This request has a response topic and still gets no answer.
  Route(Upload(""));
  // No token: the same.
  token_.clear();
  Route(Upload(logs_));
  // Nothing was cleared since the first Route, so all five requests together sent nothing.
  EXPECT_TRUE(bus_->SentMessages().empty());
}

TEST_F(FileCommandsTest, UploadsOutsideTheLogTreeAreRefusedBeforeAnythingIsPacked) {
  for (const std::string& path : {tmp_ / "outside/secret", logs_ + "/../outside",
                                  std::string("log/syslog"), std::string("/etc/shadow")}) {
    bus_->ClearSent();
    Route(Upload(path));
    auto value = OnlyAnswerMap();
    EXPECT_EQ(value["op"], "upload") << path;
    EXPECT_EQ(value["err_code"], "E1");
    EXPECT_EQ(value["req_cmd"], "cmd.fs.upload_to_cloud");
  }
  // An empty work directory shows that each refusal came before anything was packed.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "work"));
}

TEST_F(FileCommandsTest, AnEndpointThatIsNotHttpsIsRefusedNamingItsSetting) {
  testing::LogCapture logs;
  const std::pair<std::string, std::string> cases[] = {
      {"", "log_upload_url_prod"}, {"http://logs.example.test/files", "log_upload_url_prod"}};
  for (const auto& [url, key] : cases) {
    bus_->ClearSent();
    prod_url_ = url;
    Route(Upload(logs_ + "/syslog"));
    auto value = OnlyAnswerMap();
    EXPECT_EQ(value["op"], "upload");
    EXPECT_NE(value["err_text"].find("setting \"" + key + "\""), std::string::npos)
        << value["err_text"];
    // The token must not appear in the error text.
    EXPECT_EQ(value["err_text"].find(token_), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "work"));
}

TEST_F(FileCommandsTest, AFailedUploadIsAnsweredAndTheNextOneIsAccepted) {
  testing::LogCapture logs;
  environment_ = "beta";
  // The prod URL is set to something other than the dead endpoint; logging the dead endpoint then
  // proves that the beta URL was chosen.
  prod_url_ = "https://prod.invalid/files";
  // The second round is accepted only if the failed first one cleared the one-upload-at-a-time
  // flag.
  for (int round = 0; round < 2; ++round) {
    bus_->ClearSent();
    bus::ZentMessage request = Upload(logs_ + "/");
    Outcome outcome = Route(request);
    EXPECT_FALSE(outcome.response.has_value()) << "answered only when the task ends";
    // The answer comes from the upload task after Route has returned, so the test waits up to 30 s
    // for it.
    ASSERT_TRUE(bus_->WaitForSent(1, 30s));
    auto sent = bus_->SentTo(kRspTopic);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.CorrelationID, request.UID);
    auto value = sent[0].msg.GetStrMapValue().value_or(bus::StrMap{});
    EXPECT_EQ(value["op"], "upload");
    EXPECT_EQ(value["err_code"], "E1");
    EXPECT_NE(value["err_text"].find("127.0.0.1"), std::string::npos) << value["err_text"];
  }
  EXPECT_EQ(asked_environment_, "beta");
  // One log line per round, each naming the beta endpoint.
  EXPECT_EQ(
      logs.WithMessage(std::string("Uploading file to cloud endpoint :") + kDeadEndpoint).size(),
      2u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "work"));
  // No captured log line, in its serialized form, may contain the token.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(common::WriteJson(line).find(token_), std::string::npos) << common::WriteJson(line);
  }
}

}  // namespace
}  // namespace vlbodvar::handler
