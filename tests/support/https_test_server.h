#pragma once

// A local HTTPS server for download tests (https_test_server.py beside this file), with a test
// CA and a certificate for "localhost" made with openssl when it starts. A second CA that signed
// nothing stands for a trust store that does not know the server.

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace vlbodvar::testing {

class HttpsTestServer {
 public:
  // Serves the files under `root`.
  explicit HttpsTestServer(const std::string& root) {
    MakeCertificates();
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "/usr/bin/python3", SourceDir() + "/tests/support/https_test_server.py", "--root", root,
            "--cert", certs_ / "server.pem", "--key", certs_ / "server.key"},
        certs_ / "", certs_ / "server.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string output = server_->Output();
      if (const auto at = output.find("port ");
          at != std::string::npos && output.find('\n', at) != std::string::npos) {
        port_ = std::stoi(output.substr(at + 5));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0)
      throw std::runtime_error("https test server did not start: " + server_->Output());
  }

  int port() const { return port_; }
  // "https://localhost:<port>", the name the certificate is for.
  std::string Base() const { return "https://localhost:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return Base() + path; }
  // The CA that signed the server's certificate, and one that did not.
  std::string CaFile() const { return certs_ / "ca.pem"; }
  std::string OtherCaFile() const { return certs_ / "other-ca.pem"; }

  // The paths of the requests served so far, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> paths;
    const std::string output = server_->Output();
    for (size_t at = output.find("GET "); at != std::string::npos;
         at = output.find("GET ", at + 1)) {
      if (at != 0 && output[at - 1] != '\n') continue;
      const size_t end = output.find('\n', at);
      if (end == std::string::npos) break;
      paths.push_back(output.substr(at + 4, end - at - 4));
    }
    return paths;
  }

 private:
  void Run(const std::vector<std::string>& argv) {
    ChildProcess process(argv, certs_ / "", certs_ / "openssl.log");
    const auto status = process.Wait(std::chrono::seconds(30));
    if (!status || *status != 0) throw std::runtime_error("openssl failed: " + process.Output());
  }

  void MakeCa(const std::string& name) {
    Run({"/usr/bin/openssl",
         "req",
         "-x509",
         "-new",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         certs_ / (name + ".key"),
         "-out",
         certs_ / (name + ".pem"),
         "-days",
         "2",
         "-subj",
         "/CN=vlbodvar test " + name,
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
  }

  void MakeCertificates() {
    MakeCa("ca");
    MakeCa("other-ca");
    certs_.Write("server.ext",
                 "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                 "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    Run({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", certs_ / "server.key", "-out",
         certs_ / "server.csr", "-subj", "/CN=localhost"});
    Run({"/usr/bin/openssl", "x509", "-req", "-in", certs_ / "server.csr", "-CA", certs_ / "ca.pem",
         "-CAkey", certs_ / "ca.key", "-CAcreateserial", "-out", certs_ / "server.pem", "-days",
         "2", "-extfile", certs_ / "server.ext"});
  }

  TempDir certs_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

}  // namespace vlbodvar::testing
