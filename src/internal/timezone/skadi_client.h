#pragma once

// The cloud site service as the timezone check sees it. The gRPC code stays behind this header:
// only grpc/skadi_grpc.cpp includes grpc++ and the generated stubs, and only the helper program
// (grpc/, vlbodvar-skadi) links it; the daemon reaches it through skadi_helper_client.h.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::internal::timezone {

// The system's trusted roots.
inline constexpr const char* kSystemRootsFile = "/etc/ssl/certs/ca-certificates.crt";

// What the check reads of a site record.
struct SiteLookup {
  bool has_site = false;
  bool has_address = false;
  std::string timezone;
  // A readable dump of the record, or "<nil>" when the answer held none.
  std::string dump;
};

// An open connection; closed when destroyed.
class SkadiConnection {
 public:
  virtual ~SkadiConnection() = default;
  // "/skadi.Skadi/FindSiteById" within `timeout`, with the bearer token on the call.
  virtual common::Result<SiteLookup> FindSiteById(const std::string& site_id,
                                                  std::chrono::nanoseconds timeout) = 0;
};

struct DialResult {
  std::unique_ptr<SkadiConnection> connection;
  common::Error error;
  bool timed_out = false;  // the connection was not ready within the limit
};

class SkadiDialer {
 public:
  virtual ~SkadiDialer() = default;
  // Connects to `target` (host:port) and waits until the connection is ready, it fails, or
  // `timeout` passes.
  virtual DialResult Dial(const std::string& target, std::chrono::nanoseconds timeout) = 0;
};

// Supplies the cloud access token for every call.
using TokenFunc = std::function<common::Result<std::string>()>;

struct DialOptions {
  // Asked before every call; a failure fails the call, which is then not sent.
  TokenFunc token;
  // Trusted roots (PEM); the server's certificate must chain to them and name the host.
  std::string roots_file = kSystemRootsFile;
};

// The gRPC dialer: TLS (1.2 or newer) with certificate and host-name checks. Defined in the
// helper program's library (vlb_internal_timezone_grpc), not in the daemon.
std::unique_ptr<SkadiDialer> NewGrpcSkadiDialer(DialOptions options);

}  // namespace vlbodvar::internal::timezone
