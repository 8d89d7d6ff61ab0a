/*
 * Tests a Storage of Model that loads a JSON data file from a work directory, falls back to a
 * `.bak` copy and then to a defaults file in a conf directory, and overlays whatever it reads onto
 * a model that the store points at. Model with ToJson and FromJson gives the stores a record to
 * write and read. The StorageTest fixture gives each test fresh work and conf directories.
 * Canonical builds a store with both data and defaults files, and State builds one with only a
 * data file. Save, Load and Reset return an error that is empty on success, which the tests check
 * with ASSERT_FALSE.
 */
#include "framework/storage/storage.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vlbodvar::framework::storage {

// The field initialisers let tests tell whether a load left a field untouched: Name stays
// "initial" and Count stays 0.
struct Model {
  std::string Name = "initial";
  uint32_t Count = 0;
  std::string Note;
};

common::Json ToJson(const Model& m) {
  common::Json j = common::Json::object();
  j["name"] = m.Name;
  j["count"] = m.Count;
  j["note"] = m.Note;
  return j;
}

// Reads the three keys through a RecordReader labelled "Model" and returns the error that Finish
// gathers. A negative or non-numeric "count" fails Uint32, which the failure tests rely on.
common::Error FromJson(const common::Json& json, Model& m) {
  common::RecordReader r(json, "Model");
  r.Text("name", m.Name);
  r.Uint32("count", m.Count);
  r.Text("note", m.Note);
  return r.Finish();
}

namespace {

using testing::LogCapture;
using testing::TempDir;

class StorageTest : public ::testing::Test {
 protected:
  std::unique_ptr<Storage<Model>> Canonical() {
    return NewCanonical(&model_, work_ / "", conf_ / "", "m.json");
  }
  std::unique_ptr<Storage<Model>> State() {
    return NewCanonicalState(&model_, work_ / "", "m.json");
  }

  TempDir work_;
  TempDir conf_;
  Model model_;
};

// Load reads the defaults first and then overlays the data file. Here "NAME" still sets Name, so
// keys match regardless of case. The unknown key is ignored, and Count and Note keep the default
// values 7 and "d" because the data file does not name them. Loading from defaults alone must not
// create the data file.
TEST_F(StorageTest, OverlaysDataOnDefaultsAndWritesNothingOnLoad) {
  conf_.Write("m.json", R"({"name":"default","count":7,"note":"d"})");
  auto store = Canonical();
  ASSERT_FALSE(store->Load());
  EXPECT_EQ(model_.Name, "default");
  EXPECT_FALSE(work_.Exists("m.json"));

  work_.Write("m.json", R"({"NAME":"live","unknown":true})");
  ASSERT_FALSE(store->Load());
  EXPECT_EQ(model_.Name, "live");
  EXPECT_EQ(model_.Count, 7u);  // kept from the defaults
  EXPECT_EQ(model_.Note, "d");
}

// Two stages share one fixture. First, a corrupt data file with a valid backup loads the backup
// and logs only the "last backup" fallback. Then the backup becomes "[]", which is not an object,
// so loading falls through to the defaults and logs at error level with an error that names the
// backup.
TEST_F(StorageTest, FallsBackToBackupThenToDefaults) {
  conf_.Write("m.json", R"({"name":"default","count":1})");
  work_.Write("m.json", "{not json");
  work_.Write("m.json.bak", R"({"name":"backup"})");
  {
    LogCapture log;
    ASSERT_FALSE(Canonical()->Load());
    EXPECT_EQ(model_.Name, "backup");
    const std::string prefix =
        "storage: failed to read the configuration file at path " + (work_ / "m.json");
    EXPECT_EQ(log.WithMessage(prefix + ", falling back to last backup").size(), 1u);
    EXPECT_EQ(log.WithMessage(prefix + ", falling back to defaults").size(), 0u);
  }
  work_.Write("m.json.bak", "[]");
  {
    LogCapture log;
    // The model is reset so that "default" can only come from the defaults file and is not left
    // over from the first stage.
    model_ = Model();
    ASSERT_FALSE(Canonical()->Load());
    EXPECT_EQ(model_.Name, "default");
    const auto lines = log.WithMessage("storage: failed to read the configuration file at path " +
                                       (work_ / "m.json") + ", falling back to defaults");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_NE(lines[0]["error"].get<std::string>().find("m.json.bak"), std::string::npos);
  }
}

// Each message is checked in full. With no files at all, the error lists the data path first and
// then the defaults path.
TEST_F(StorageTest, ReportsExactFailures) {
  // Neither file.
  common::Error e = Canonical()->Load();
  EXPECT_EQ(e.Message(), "storage: no configuration files were found at paths: " +
                             (work_ / "m.json") + ", " + (conf_ / "m.json"));
  // State flavour: bad data without backup quotes the contents.
  work_.Write("m.json", "{oops");
  e = State()->Load();
  EXPECT_EQ(e.Message().rfind("storage: cannot unmarshal a configuration file from path " +
                                  (work_ / "m.json") + " with contents '{oops': ",
                              0),
            0u)
      << e.Message();
  // Bad data and bad backup, no defaults: the backup's decode failure.
  work_.Write("m.json.bak", R"({"count":-1})");
  e = State()->Load();
  EXPECT_NE(e.Message().find("m.json.bak with contents '{\"count\":-1}'"), std::string::npos)
      << e.Message();
}

// With no data file, the state store's Load succeeds and leaves the model exactly as the test
// built it.
TEST_F(StorageTest, StateFlavourKeepsConstructedModelWhenNoFile) {
  model_.Count = 42;
  ASSERT_FALSE(State()->Load());
  EXPECT_EQ(model_.Count, 42u);
  EXPECT_EQ(model_.Name, "initial");
}

TEST_F(StorageTest, SavesTabIndentedWithBackupAndModes) {
  auto store = NewCanonicalState(&model_, work_ / "nested/dir", "m.json");
  model_.Name = "<first>";
  ASSERT_FALSE(store->Save());
  const std::string first = work_.Read("nested/dir/m.json");
  EXPECT_EQ(first, "{\n\t\"name\": \"\\u003cfirst\\u003e\",\n\t\"count\": 0,\n\t\"note\": \"\"\n}");
  EXPECT_FALSE(work_.Exists("nested/dir/m.json.bak"));
  model_.Name = "second";
  ASSERT_FALSE(store->Save());
  EXPECT_EQ(work_.Read("nested/dir/m.json.bak"), first);

  // With umask 0 the modes seen afterwards are exactly the ones Save asks for: 0600 for the file
  // and 0774 for a directory it creates. The old mask is restored before any assertion can return
  // early.
  const mode_t old_umask = umask(0);
  auto fresh = NewCanonicalState(&model_, work_ / "other", "m.json");
  ASSERT_FALSE(fresh->Save());
  umask(old_umask);
  struct stat info {};
  ASSERT_EQ(stat((work_ / "other/m.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((work_ / "other").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0774u);
}

// Settings hold secrets: a save leaves the data file 0600 whatever it was, and the backup made
// from it has the data file's mode, not a wider one.
TEST_F(StorageTest, SaveKeepsSettingsAndTheirBackupPrivate) {
  // The existing 0664 data file becomes 0600 after a save. The next save's backup copies that 0600
  // file. After the data file is changed to 0640, the backup made from it is 0640, so the backup
  // takes its source's mode.
  auto store = NewCanonicalState(&model_, work_.path().string(), "m.json");
  work_.Write("m.json", R"({"name":"old"})");
  chmod((work_ / "m.json").c_str(), 0664);
  work_.Write("m.json.bak", R"({"name":"older"})");
  chmod((work_ / "m.json.bak").c_str(), 0664);
  model_.Name = "new";
  ASSERT_FALSE(store->Save());
  struct stat info {};
  ASSERT_EQ(stat((work_ / "m.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_FALSE(store->Save());
  ASSERT_EQ(stat((work_ / "m.json.bak").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the backup copies a 0600 file";

  chmod((work_ / "m.json").c_str(), 0640);
  ASSERT_FALSE(store->Save());
  ASSERT_EQ(stat((work_ / "m.json.bak").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "the data file's mode, not the default";
}

// The same steps run for each damage: a torn, an empty and a wrongly typed file. Load falls back
// to the good backup. The next Save must not rotate the damaged file into `.bak`, and it logs that
// exactly once. Damaging the data file again still leaves a good backup, and no `m.json.tmp`
// remains.
TEST_F(StorageTest, DamagedDataFileNeverReplacesTheGoodBackup) {
  const std::string good = R"({"name":"good","count":3})";
  const std::vector<std::pair<const char*, std::string>> damages = {
      {"torn", R"({"name":"ne)"},
      {"empty", ""},
      {"valid JSON of the wrong shape", R"({"count":"three"})"},
  };
  for (const auto& [label, damaged] : damages) {
    SCOPED_TRACE(label);
    TempDir work;
    work.Write("m.json", damaged);
    work.Write("m.json.bak", good);
    Model model;
    auto store = NewCanonicalState(&model, work / "", "m.json");
    ASSERT_FALSE(store->Load());
    EXPECT_EQ(model.Name, "good");

    // The save after the first crash keeps the backup and replaces the damaged file.
    LogCapture log;
    model.Name = "next";
    ASSERT_FALSE(store->Save());
    EXPECT_EQ(work.Read("m.json.bak"), good);
    EXPECT_EQ(log.WithMessage("storage: the configuration file at path " + (work / "m.json") +
                              " does not decode, keeping the last backup")
                  .size(),
              1u);

    // A second crash damages the data file again: the backup still holds a good copy.
    work.Write("m.json", damaged);
    Model reread;
    ASSERT_FALSE(NewCanonicalState(&reread, work / "", "m.json")->Load());
    EXPECT_EQ(reread.Name, "good");
    EXPECT_FALSE(work.Exists("m.json.tmp"));
  }
}

// The store is built directly with an empty defaults path and "note" as the only secret key. Count
// -1 makes decoding fail. The quoted contents keep the original text, including the spacing and
// the "NOTE" spelling, but replace that key's value with "***".
TEST_F(StorageTest, QuotedContentsHideSecretValues) {
  model_ = Model();
  auto store = std::make_unique<FileStorage<Model>>(&model_, work_ / "m.json", "",
                                                    std::vector<std::string>{"note"});
  work_.Write("m.json", R"({"name":"x","NOTE" : "hunter2","count":-1})");
  common::Error e = store->Load();
  EXPECT_EQ(e.Message().find("hunter2"), std::string::npos) << e.Message();
  EXPECT_NE(e.Message().find(R"(with contents '{"name":"x","NOTE" : "***","count":-1}')"),
            std::string::npos)
      << e.Message();
}

// A directory at the data path counts as a missing file for Load, so the defaults apply. Save then
// fails at opening the path.
TEST_F(StorageTest, DirectoryInPlaceOfDataFileIsMissingButCannotBeSaved) {
  conf_.Write("m.json", R"({"name":"default"})");
  std::filesystem::create_directories(work_.path() / "m.json");
  auto store = Canonical();
  ASSERT_FALSE(store->Load());
  EXPECT_EQ(model_.Name, "default");
  common::Error e = store->Save();
  EXPECT_EQ(
      e.Message().rfind(
          "storage: cannot save a configuration file at path " + (work_ / "m.json") + ": open ", 0),
      0u)
      << e.Message();
}

// Reset deletes the data and backup files and reloads the defaults over the model. Note keeps "x"
// because the defaults do not name it. When the defaults file is gone, Reset fails and leaves the
// data file in place. A state store has no defaults, so Reset only deletes the file and keeps the
// in-memory model.
TEST_F(StorageTest, ResetRemovesFilesAndReloadsDefaults) {
  conf_.Write("m.json", R"({"name":"default"})");
  work_.Write("m.json", R"({"name":"live","note":"x"})");
  work_.Write("m.json.bak", "{}");
  auto store = Canonical();
  ASSERT_FALSE(store->Load());
  ASSERT_FALSE(store->Reset());
  EXPECT_FALSE(work_.Exists("m.json"));
  EXPECT_FALSE(work_.Exists("m.json.bak"));
  EXPECT_EQ(model_.Name, "default");
  EXPECT_EQ(model_.Note, "x");  // not named by the defaults: kept

  work_.Write("m.json", "{}");
  std::filesystem::remove(conf_.path() / "m.json");
  EXPECT_EQ(store->Reset().Message(),
            "storage: cannot reset as the default configuration file at path " +
                (conf_ / "m.json") + " is not found");
  EXPECT_TRUE(work_.Exists("m.json"));

  auto state = State();
  model_.Name = "memory";
  ASSERT_FALSE(state->Reset());
  EXPECT_FALSE(work_.Exists("m.json"));
  EXPECT_EQ(model_.Name, "memory");
}

}  // namespace
}  // namespace vlbodvar::framework::storage
