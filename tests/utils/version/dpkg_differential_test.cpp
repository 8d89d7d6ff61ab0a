// Checks the ordering against the machine's own `dpkg --compare-versions`.
//
// Spawning dpkg once per pair is slow, so the test sorts a few hundred generated versions with
// Compare, checks in-process that every pair agrees with that order, and asks dpkg only about
// neighbours. dpkg's ordering is transitive, so once each neighbour relation matches, dpkg
// agrees with Compare on every pair of the set (hundreds of thousands of pairs).
//
// Deliberate differences from dpkg, kept out of the dpkg run and covered in version_test.cpp:
// - An empty revision ("1.0-") and an empty upstream part ("-1", "1:-1") parse here; dpkg
//   rejects them. They order like revision "0" and upstream "0", so dpkg is asked about that
//   spelling instead.
// - A version that does not start with a digit or holds a character outside the allowed set
//   is an error here; dpkg only warns and still compares it.
// - Epochs up to 2^63-1 parse here; dpkg stops at 2^31-1.
// - Any Unicode white space is trimmed here; dpkg trims only blanks and tabs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "utils/version/version.h"

namespace vlbodvar::utils::version {
namespace {

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string Version() {
    std::string text;
    bool epoch = Chance(30);
    if (epoch) text += Pick({"0", "1", "2", "10", "01", "00"}) + ":";
    bool revision = Chance(60);
    text += Upstream(epoch, revision);
    if (revision) {
      text += "-";
      if (!Chance(10)) text += Revision();
    }
    return text;
  }

  // A near neighbour of `text`: same value spelled differently, or a small step away.
  std::string Variant(const std::string& text) {
    switch (Below(9)) {
      case 0:
        return text + "~" + Pick({"", "rc1", "beta", "~"});
      case 1:
        return text + Pick({"+b1", ".0", "a", "0", "."});
      case 2:
        return text.find(':') == std::string::npos ? "0:" + text : text;
      case 3: {
        // Pad the first number with zeros.
        auto pos = text.find_first_of("123456789");
        return pos == std::string::npos ? text : text.substr(0, pos) + "0" + text.substr(pos);
      }
      case 4: {
        // Bump the last digit.
        auto pos = text.find_last_of("012345678");
        if (pos == std::string::npos) return text;
        std::string out = text;
        ++out[pos];
        return out;
      }
      case 5:
        return text.find('-') == std::string::npos ? text + "-0" : text;
      case 6: {
        // Drop the revision.
        auto pos = text.rfind('-');
        return pos == std::string::npos || pos == 0 ? text : text.substr(0, pos);
      }
      case 7:
        return text.find('-') == std::string::npos ? text + "-" : text + "1";
      default:
        return text + Pick({"~a", "+", "A", "z"}) + Number();
    }
  }

 private:
  std::string Upstream(bool epoch, bool revision) {
    std::string out = Number();
    out[0] = static_cast<char>('0' + Below(10));  // starts with a digit
    int tokens = static_cast<int>(Below(6));
    for (int i = 0; i < tokens; ++i) {
      switch (Below(epoch ? 7 : 6)) {
        case 0:
        case 1:
          out += Number();
          break;
        case 2:
          out += Pick({"a", "b", "z", "A", "Z", "rc", "beta", "dfsg", "deb12u"});
          break;
        case 3:
          out += Pick({".", ".", "+", "~", "~~"});
          break;
        case 4:
          // A hyphen in the upstream part needs a revision after it.
          out += revision ? "-" : ".";
          break;
        case 5:
          out += ".";
          out += Number();
          break;
        default:
          out += ":";
          break;
      }
    }
    return out;
  }

  std::string Revision() {
    std::string out;
    int tokens = 1 + static_cast<int>(Below(4));
    for (int i = 0; i < tokens; ++i) {
      switch (Below(4)) {
        case 0:
        case 1:
          out += Number();
          break;
        case 2:
          out += Pick({"a", "ubuntu", "deb", "Z", "b"});
          break;
        default:
          out += Pick({".", "+", "~", "+b"});
          break;
      }
    }
    return out;
  }

  std::string Number() {
    return Pick({"0", "00", "1", "01", "001", "2", "9", "10", "010", "11", "99", "100", "12345",
                 "4294967296", "99999999999999999999"});
  }

  std::string Pick(std::initializer_list<const char*> options) {
    return *(options.begin() + Below(options.size()));
  }
  std::size_t Below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool Chance(int percent) { return Below(100) < static_cast<std::size_t>(percent); }

  std::mt19937 rng_;
};

// The spelling dpkg accepts for a version with an empty revision or upstream part.
std::string DpkgSpelling(std::string text) {
  if (text.front() == '-') text.insert(0, "0");
  auto colon = text.find(':');
  if (colon != std::string::npos && colon + 1 < text.size() && text[colon + 1] == '-') {
    text.insert(colon + 1, "0");
  }
  if (text.back() == '-') text += "0";
  return text;
}

// Runs one batch of "a b" lines through dpkg and returns its verdicts ("lt", "eq" or "gt").
class DpkgBatch {
 public:
  explicit DpkgBatch(const std::vector<std::pair<std::string, std::string>>& pairs) {
    path_ = std::filesystem::temp_directory_path() /
            ("vlb-dpkg-pairs-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::ofstream out(path_);
    for (const auto& [a, b] : pairs) out << a << ' ' << b << '\n';
    out.close();
    std::string script =
        "while read -r a b; do "
        "if dpkg --compare-versions \"$a\" lt \"$b\"; then echo lt; "
        "elif dpkg --compare-versions \"$a\" eq \"$b\"; then echo eq; "
        "else echo gt; fi; done < '" +
        path_.string() + "'";
    std::string command = "sh -c '" + Quote(script) + "'";
    pipe_ = popen(command.c_str(), "r");
  }
  ~DpkgBatch() {
    if (pipe_ != nullptr) pclose(pipe_);
    std::filesystem::remove(path_);
  }
  DpkgBatch(const DpkgBatch&) = delete;
  DpkgBatch& operator=(const DpkgBatch&) = delete;

  std::vector<std::string> Verdicts() {
    std::vector<std::string> verdicts;
    if (pipe_ == nullptr) return verdicts;
    char line[64];
    while (fgets(line, sizeof line, pipe_) != nullptr) {
      std::string verdict(line);
      while (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
      verdicts.push_back(verdict);
    }
    pclose(pipe_);
    pipe_ = nullptr;
    return verdicts;
  }

 private:
  // Escapes single quotes for a single-quoted shell word.
  static std::string Quote(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }

  static inline int counter_ = 0;
  std::filesystem::path path_;
  FILE* pipe_ = nullptr;
};

int SignOf(int x) {
  return (x > 0) - (x < 0);
}

TEST(VersionDifferential, AgreesWithDpkgCompareVersions) {
  if (access("/usr/bin/dpkg", X_OK) != 0) GTEST_SKIP() << "dpkg is not installed";

  Generator gen(20240611);
  std::set<std::string> texts;
  // Hand-picked spellings that have tripped up implementations.
  for (const char* fixed :
       {"0",     "00",    "0-0",    "0:0",    "1.0~",  "1.0~~",  "1.0~~a",   "1.0",
        "1.0a",  "1.0+",  "1.0.",   "1.0-",   "1.0-0", "1.0-~",  "-1",       "1:-1",
        "1:0-1", "1.0-1", "1.0-01", "1.01-1", "1.1-1", "1.0-1a", "1.0-1+b1", "1:1.0-1",
        "1:1:1", "1.0a~", "1.0A",   "1.0Z",   "1.0z"}) {
    texts.insert(fixed);
  }
  while (texts.size() < 250) texts.insert(gen.Version());
  std::vector<std::string> seeds(texts.begin(), texts.end());
  for (const auto& seed : seeds) {
    texts.insert(gen.Variant(seed));
    texts.insert(gen.Variant(gen.Variant(seed)));
  }

  struct Entry {
    std::string text;
    Version version;
  };
  std::vector<Entry> entries;
  for (const auto& text : texts) {
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().Message();
    entries.push_back({text, *v});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return Compare(a.version, b.version) < 0;
  });

  // Equivalence classes along the sorted chain; every pair must agree with the chain.
  std::vector<int> klass(entries.size(), 0);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    klass[i] = klass[i - 1] + (Compare(entries[i - 1].version, entries[i].version) != 0);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      int expected = klass[i] == klass[j] ? 0 : -1;
      ASSERT_EQ(SignOf(Compare(entries[i].version, entries[j].version)), expected)
          << entries[i].text << " vs " << entries[j].text;
      ASSERT_EQ(SignOf(Compare(entries[j].version, entries[i].version)), -expected)
          << entries[j].text << " vs " << entries[i].text;
    }
  }

  // Neighbours through dpkg, in two batches that run side by side.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    pairs.emplace_back(DpkgSpelling(entries[i - 1].text), DpkgSpelling(entries[i].text));
  }
  std::size_t half = pairs.size() / 2;
  DpkgBatch first({pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(half)});
  DpkgBatch second({pairs.begin() + static_cast<std::ptrdiff_t>(half), pairs.end()});
  std::vector<std::string> verdicts = first.Verdicts();
  std::vector<std::string> rest = second.Verdicts();
  verdicts.insert(verdicts.end(), rest.begin(), rest.end());
  ASSERT_EQ(verdicts.size(), pairs.size());

  int mismatches = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::string ours = klass[i] == klass[i + 1] ? "eq" : "lt";
    if (verdicts[i] != ours && ++mismatches <= 20) {
      ADD_FAILURE() << pairs[i].first << " vs " << pairs[i].second << ": dpkg " << verdicts[i]
                    << ", Compare " << ours;
    }
  }
  EXPECT_EQ(mismatches, 0);
  RecordProperty("versions", static_cast<int>(entries.size()));
  RecordProperty("pairs_covered", static_cast<int>(entries.size() * (entries.size() - 1) / 2));
}

}  // namespace
}  // namespace vlbodvar::utils::version
