#pragma once

// A stand-in for the cloud site service: a real gRPC server with TLS on a loopback port that
// answers FindSiteById from a table of sites and records the "authorization" metadata of every
// call. The gRPC code stays in skadi_server.cpp.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::sim {

// One site record as the service keeps it.
struct SimSite {
  std::string name;
  bool has_address = true;
  std::string timezone;
};

// A test PKI: a CA and a server certificate for "localhost" and 127.0.0.1 signed by it.
struct TestPki {
  std::string ca_file;
  std::string server_cert_file;
  std::string server_key_file;
};

// Makes a fresh CA and server certificate in `dir` with the openssl tool; `names` are the
// certificate's subject alternative names.
common::Result<TestPki> MakeTestPki(const std::string& dir, const std::string& prefix = "",
                                    const std::string& names = "DNS:localhost,IP:127.0.0.1");

class SkadiServer {
 public:
  virtual ~SkadiServer() = default;
  // The port the server listens on (127.0.0.1 and localhost).
  virtual int Port() const = 0;
  virtual void SetSite(const std::string& id, SimSite site) = 0;
  // The "authorization" values of the calls so far, in order.
  virtual std::vector<std::string> Authorizations() const = 0;
  virtual int Calls() const = 0;
};

// Starts a server with the given certificate on a free port (or `port` when not zero).
common::Result<std::unique_ptr<SkadiServer>> StartSkadiServer(const std::string& cert_file,
                                                              const std::string& key_file,
                                                              int port = 0);

}  // namespace vlbodvar::sim
