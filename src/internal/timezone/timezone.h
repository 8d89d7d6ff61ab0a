#pragma once

// Fills the hub's timezone name from its site record in the cloud site service while none is
// stored. The connection lives only for one Fix.

#include <chrono>
#include <memory>

#include "common/error.h"
#include "internal/config/service.h"
#include "internal/timezone/skadi_client.h"

namespace vlbodvar::internal::timezone {

// The limit for the dial, and for the rest of one Fix after it.
inline constexpr std::chrono::seconds kSkadiTimeout{5};

class Timezone {
 public:
  Timezone(config::Service& settings, std::shared_ptr<SkadiDialer> dialer);

  // Stores the site's timezone when none is stored. A site without an address or timezone is
  // a success (nothing stored); an unreachable service, a missing site id or a failed call is
  // a failure.
  common::Error Fix();

 private:
  config::Service& settings_;
  std::shared_ptr<SkadiDialer> dialer_;
};

}  // namespace vlbodvar::internal::timezone
