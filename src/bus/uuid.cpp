#include "bus/uuid.h"

#include <uuid/uuid.h>

#include <cstring>
#include <random>

namespace vlbodvar::bus {
namespace {

// One generator per thread, seeded once from the system's entropy source. Every envelope sent
// gets a new id, and libuuid's random generation costs several system calls per id (it re-seeds
// its fallback generator each time). The ids only need to be unique, not secret.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(),
                       entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

}  // namespace

std::string NewUUID() {
  uuid_t id;
  auto& generator = Generator();
  const uint64_t high = generator();
  const uint64_t low = generator();
  std::memcpy(id, &high, sizeof high);
  std::memcpy(id + sizeof high, &low, sizeof low);
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace vlbodvar::bus
