// Version parsing and ordering on arbitrary text. The input is split into two version texts;
// whatever parses must order consistently and survive a round trip through its parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/version/version.h"

namespace {

using vlbodvar::utils::version::Compare;
using vlbodvar::utils::version::Parse;
using vlbodvar::utils::version::Version;

int Sign(int x) {
  return (x > 0) - (x < 0);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Writes a parsed version back as text that parses to the same parts.
std::string Render(const Version& v) {
  std::string text = std::to_string(v.epoch) + ":" + v.upstream;
  if (!v.revision.empty() || v.upstream.empty() || v.upstream.find('-') != std::string::npos) {
    text += "-" + v.revision;
  }
  return text;
}

void CheckOne(const Version& v) {
  Check(Compare(v, v) == 0);
  auto again = Parse(Render(v));
  Check(again.ok());
  Check(again->epoch == v.epoch && again->upstream == v.upstream && again->revision == v.revision);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\n');
  std::string_view first = input.substr(0, split);
  std::string_view second = split == std::string_view::npos ? "" : input.substr(split + 1);

  auto a = Parse(first);
  auto b = Parse(second);
  if (a.ok()) CheckOne(*a);
  if (b.ok()) CheckOne(*b);
  if (a.ok() && b.ok()) {
    int ab = Sign(Compare(*a, *b));
    Check(ab == -Sign(Compare(*b, *a)));
    Check(vlbodvar::utils::version::IsGreater(first, second) == (ab > 0));
    Check(vlbodvar::utils::version::IsEqual(first, second) == (ab == 0));
  } else {
    Check(!vlbodvar::utils::version::IsGreater(first, second));
    Check(!vlbodvar::utils::version::IsEqual(first, second));
  }
  return 0;
}
