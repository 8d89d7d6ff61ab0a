#include "dpkg/packages.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <tuple>

#include "common/text.h"

namespace vlbodvar::dpkg {

namespace {

enum Field : int {
  kPackage,
  kStatus,
  kPriority,
  kArchitecture,
  kMultiArch,
  kMaintainer,
  kVersion,
  kSection,
  kInstalledSize,
  kDepends,
  kPreDepends,
  kDescription,
  kSource,
  kHomepage,
  kFieldCount,
};

constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "Package",     "Status",      "Priority", "Architecture",   "Multi-Arch",
    "Maintainer",  "Version",     "Section",  "Installed-Size", "Depends",
    "Pre-Depends", "Description", "Source",   "Homepage",
};

// No key has been read yet, or the most recent one is not a field we keep.
constexpr int kNoKey = -2;
constexpr int kOtherKey = -1;

int FieldOf(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i) {
    if (kKeys[static_cast<std::size_t>(i)] == key) return i;
  }
  return kOtherKey;
}

// Decimal with an optional sign; 0 when it is not a number or does not fit.
std::int64_t ParseSize(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// The record being read: the raw value of every kept key, and whether any key at all was seen.
class Record {
 public:
  void Set(int field, std::string_view value) {
    any_ = true;
    if (field >= 0) Value(field).assign(value);
  }
  void Append(int field, std::string_view line) {
    any_ = true;
    if (field >= 0) Value(field).append(line);
  }
  bool Empty() const { return !any_; }

  Package Take() {
    Package p;
    std::string* targets[kFieldCount] = {
        &p.Package,    &p.Status,      &p.Priority, &p.Architecture, &p.MultiArch,
        &p.Maintainer, &p.Version,     &p.Section,  nullptr,         &p.Depends,
        &p.PreDepends, &p.Description, &p.Source,   &p.Homepage,
    };
    for (int i = 0; i < kFieldCount; ++i) {
      std::string& raw = Value(i);
      std::string_view value = common::TrimSpace(raw);
      if (i == kInstalledSize) {
        p.InstalledSize = ParseSize(value);
      } else if (value.size() == raw.size()) {
        *targets[i] = std::move(raw);
      } else {
        targets[i]->assign(value);
      }
      raw.clear();
    }
    any_ = false;
    return p;
  }

 private:
  std::string& Value(int field) { return values_[static_cast<std::size_t>(field)]; }

  std::array<std::string, kFieldCount> values_;
  bool any_ = false;
};

void StripLineFeeds(std::string& line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
}

// Name and version of one `apt list` line, or an empty name when the line has no entry.
std::pair<std::string, std::string> ParseAptListLine(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.front() == '\t') line.remove_prefix(1);

  // Fields are separated by single spaces; two spaces in a row give an empty field.
  std::size_t first_end = line.find(' ');
  if (first_end == std::string_view::npos) return {};
  std::size_t second_end = line.find(' ', first_end + 1);
  if (second_end == std::string_view::npos) return {};
  if (line.find(' ', second_end + 1) == std::string_view::npos) return {};

  std::string_view first = line.substr(0, first_end);
  std::string name;
  constexpr std::string_view kUnknownSuite = "/unknown";
  for (std::size_t pos = 0;;) {
    std::size_t hit = first.find(kUnknownSuite, pos);
    name.append(first.substr(pos, hit == std::string_view::npos ? hit : hit - pos));
    if (hit == std::string_view::npos) break;
    pos = hit + kUnknownSuite.size();
  }
  return {std::move(name), std::string(line.substr(first_end + 1, second_end - first_end - 1))};
}

}  // namespace

bool operator==(const Package& a, const Package& b) {
  auto fields = [](const Package& p) {
    return std::tie(p.Package, p.Status, p.Priority, p.Architecture, p.MultiArch, p.Maintainer,
                    p.Version, p.Section, p.InstalledSize, p.Depends, p.PreDepends, p.Description,
                    p.Source, p.Homepage, p.AvailableVersion);
  };
  return fields(a) == fields(b);
}

std::vector<Package> Parser::Parse(std::istream& reader) const {
  std::vector<Package> packages;
  Record record;
  // Carries over record boundaries: a continuation right after a blank line restarts this key.
  int last = kNoKey;
  std::string line;
  while (std::getline(reader, line)) {
    StripLineFeeds(line);
    if (line.empty()) {
      if (!record.Empty()) packages.push_back(record.Take());
    } else if (line.front() == ' ') {
      // A continuation before any key has nothing to continue.
      if (last != kNoKey) record.Append(last, line);
    } else if (std::size_t colon = line.find(':'); colon != std::string::npos) {
      last = FieldOf(std::string_view(line).substr(0, colon));
      record.Set(last, std::string_view(line).substr(colon + 1));
    }
    // Any other line means nothing in this format and is skipped.
  }
  if (!record.Empty()) packages.push_back(record.Take());
  return packages;
}

std::map<std::string, std::string> Parser::ParseAptList(std::istream& reader) const {
  std::map<std::string, std::string> versions;
  std::string line;
  while (std::getline(reader, line)) {
    if (line.empty()) continue;
    auto [name, version] = ParseAptListLine(line);
    if (!name.empty()) versions[std::move(name)] = std::move(version);
  }
  return versions;
}

common::Result<std::vector<Package>> ReadPackagesFromFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return common::Errorf("open {}: {}", path, std::strerror(errno));
  // Opening a directory succeeds; reading it would quietly give no packages.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return common::Errorf("read {}: {}", path, std::strerror(EISDIR));
  }
  errno = 0;
  std::vector<Package> packages = Parser{}.Parse(file);
  if (file.bad()) return common::Errorf("read {}: {}", path, std::strerror(errno ? errno : EIO));
  return packages;
}

}  // namespace vlbodvar::dpkg
