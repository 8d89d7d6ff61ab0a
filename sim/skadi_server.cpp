/*
 * Serves the Skadi FindSiteById call over TLS on the loopback address for tests. Sites are put in
 * by the test; each call's authorization header and a call count are kept under one mutex.
 * MakeTestPki uses openssl to make a CA and a server certificate signed by it, whose files
 * StartSkadiServer then loads. Destroying the returned server shuts it down.
 */
#include "skadi_server.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <mutex>
#include <utility>

#include "command/executor.h"
#include "common/files.h"
#include "schema/skadi/skadi.grpc.pb.h"

namespace vlbodvar::sim {
namespace {

class Service final : public skadi::Skadi::Service {
 public:
  // Every call is counted and its authorization recorded before the lookup, so unknown ids are
  // counted too. A missing header is recorded as an empty string, so entries match calls one for
  // one, in call order.
  grpc::Status FindSiteById(grpc::ServerContext* context, const skadi::FindSiteByIdRequest* request,
                            skadi::FindSiteByIdResponse* response) override {
    std::lock_guard lock(mutex_);
    ++calls_;
    const auto& metadata = context->client_metadata();
    auto auth = metadata.find("authorization");
    authorizations_.push_back(auth == metadata.end()
                                  ? std::string()
                                  : std::string(auth->second.data(), auth->second.size()));
    auto it = sites_.find(request->id());
    if (it == sites_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "site not found");
    skadi::Site* site = response->mutable_site();
    site->set_id(request->id());
    site->set_name(it->second.name);
    // A site without an address gets no address message at all, so the caller sees neither a city
    // nor a timezone.
    if (it->second.has_address) {
      site->mutable_address()->set_city("Oslo");
      site->mutable_address()->set_timezone(it->second.timezone);
    }
    return grpc::Status::OK;
  }

  // Replaces any site already stored under the same id.
  void SetSite(const std::string& id, SimSite site) {
    std::lock_guard lock(mutex_);
    sites_[id] = std::move(site);
  }
  // Returns a copy, so the caller can read it while calls continue.
  std::vector<std::string> Authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }
  int Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, SimSite> sites_;
  std::vector<std::string> authorizations_;
  int calls_ = 0;
};

class GrpcSkadiServer final : public SkadiServer {
 public:
  // The server is shut down before any member goes; server_ is also destroyed before the service_
  // it uses.
  ~GrpcSkadiServer() override {
    if (server_) server_->Shutdown();
  }
  int Port() const override { return port_; }
  void SetSite(const std::string& id, SimSite site) override {
    service_.SetSite(id, std::move(site));
  }
  std::vector<std::string> Authorizations() const override { return service_.Authorizations(); }
  int Calls() const override { return service_.Calls(); }

  // Public so StartSkadiServer can register the service and fill these fields.
  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace

// The prefix keeps several sets of files apart in one dir. The names text goes into subjectAltName
// as is, for example "DNS:localhost".
common::Result<TestPki> MakeTestPki(const std::string& dir, const std::string& prefix,
                                    const std::string& names) {
  TestPki pki{dir + "/" + prefix + "ca.pem", dir + "/" + prefix + "server.pem",
              dir + "/" + prefix + "server.key"};
  const std::string ca_key = dir + "/" + prefix + "ca.key";
  const std::string csr = dir + "/" + prefix + "server.csr";
  const std::string ext = dir + "/" + prefix + "server.ext";
  std::ofstream(ext) << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n";
  // The steps create a self-signed CA, then a server key and signing request, then a server
  // certificate signed by the CA with the extension file. Keys are unencrypted, and the
  // certificates are valid for two days.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", pki.ca_file,
       "-days", "2", "-subj", "/CN=vlbodvar test CA"},
      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", pki.server_key_file, "-out", csr, "-subj",
       "/CN=localhost"},
      {"x509", "-req", "-in", csr, "-CA", pki.ca_file, "-CAkey", ca_key, "-CAcreateserial", "-out",
       pki.server_cert_file, "-days", "2", "-extfile", ext},
  };
  command::ProcessExecutor executor;
  for (const auto& step : steps) {
    command::Output out = executor.Run("openssl", step);
    // The first failing step ends the run, and its error carries openssl's output; files from
    // earlier steps remain.
    if (out.error) return common::Error::Wrap("openssl: " + out.output, out.error);
  }
  return pki;
}

common::Result<std::unique_ptr<SkadiServer>> StartSkadiServer(const std::string& cert_file,
                                                              const std::string& key_file,
                                                              int port) {
  auto cert = common::ReadFile(cert_file);
  if (!cert.ok()) return cert.error();
  auto key = common::ReadFile(key_file);
  if (!key.ok()) return key.error();
  grpc::SslServerCredentialsOptions tls;
  // gRPC's pair puts the private key first, then the certificate chain.
  tls.pem_key_cert_pairs.push_back({key.value(), cert.value()});

  auto server = std::make_unique<GrpcSkadiServer>();
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose one; BuildAndStart writes the bound port into port_.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(tls),
                           &server->port_);
  builder.RegisterService(&server->service_);
  server->server_ = builder.BuildAndStart();
  // A port_ still 0 after the build means nothing was bound.
  if (!server->server_ || server->port_ == 0) {
    return common::Error("site service: cannot listen");
  }
  return std::unique_ptr<SkadiServer>(std::move(server));
}

}  // namespace vlbodvar::sim
