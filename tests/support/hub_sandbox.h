#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace vlbodvar::testing {

// A private hub for end-to-end tests (see scripts/hub-sandbox.sh): fake system tools at their
// literal paths that record every argument list, files placed over the real ones, and the
// daemon run inside with the host untouched.
class HubSandbox {
 public:
  using Call = std::vector<std::string>;

  HubSandbox() {
    std::filesystem::create_directories(dir_.path() / "control" / "responses");
    std::ofstream(dir_.path() / "control" / "calls.log");
  }

  // Puts the recording fake at an absolute path such as "/usr/bin/sudo" ("/bin" and "/sbin"
  // are links into /usr on Debian, so "/bin/systemctl" is placed as /usr/bin/systemctl).
  void InstallFake(const std::string& path) {
    const auto target = LayerPath(path);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(std::filesystem::path(SourceDir()) / "scripts/sandbox/fake-tool",
                               target, std::filesystem::copy_options::overwrite_existing);
    chmod(target.c_str(), 0755);
  }

  // The tools the daemon runs.
  void InstallHubFakes() {
    for (const char* path : {"/usr/bin/sudo",
                             "/usr/bin/systemctl",
                             "/usr/bin/svc",
                             "/usr/bin/apt-get",
                             "/usr/bin/apt",
                             "/usr/bin/dpkg",
                             "/usr/bin/dpkg-deb",
                             "/usr/bin/vl-installsigned",
                             "/usr/bin/vl-fixup-influxdb",
                             "/usr/bin/vl-fixup-dpkg-configure",
                             "/usr/bin/vl-switch-archive",
                             "/usr/bin/backup-restore",
                             "/usr/bin/mosquitto_passwd",
                             "/usr/sbin/reboot",
                             "/usr/sbin/shutdown",
                             "/usr/share/veltro/vlbodvar/self-upgrade",
                             "/usr/share/veltro/vlbodvar/disable-trellan",
                             "/usr/share/veltro/vlbodvar/vl-apt-get",
                             "/usr/share/veltro/vlbodvar/vl-dpkg",
                             "/usr/share/veltro/vlbodvar/vl-local-api"}) {
      InstallFake(path);
    }
    // The root wrappers pass their (checked) arguments on to the tools they wrap.
    SetResponse("vl-apt-get", "exec /usr/bin/apt-get \"$@\"");
    SetResponse("vl-dpkg", "exec /usr/bin/dpkg \"$@\"");
    // The broker drop-in's root script installs the staged file.
    SetResponse(
        "vl-local-api",
        "mkdir -p /etc/mosquitto/conf.d && cp /var/lib/veltro/vlbodvar/mosquitto/vlbodvar.conf "
        "/etc/mosquitto/conf.d/vlbodvar.conf");
  }

  // Scripts the answer of a fake tool (by its base name): a /bin/sh body run with its arguments.
  void SetResponse(const std::string& tool, const std::string& body) {
    const auto path = dir_.path() / "control" / "responses" / tool;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }

  // Places a file at an absolute path inside the hub.
  void WriteFile(const std::string& path, const std::string& content) {
    const auto target = LayerPath(path);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << content;
  }

  // A file as the hub sees it: written inside, else placed by the test, else the host's.
  std::string ReadFile(const std::string& path) const {
    for (const auto& candidate : {UpperPath(path), LayerPath(path)}) {
      if (std::filesystem::exists(candidate)) return Slurp(candidate);
    }
    return Slurp(path);
  }
  bool WrittenInside(const std::string& path) const {
    return std::filesystem::exists(UpperPath(path));
  }

  // Every recorded call, in order: the tool as invoked, then its arguments.
  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    std::ifstream in(dir_.path() / "control" / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
      Call call;
      size_t start = 0;
      for (;;) {
        const size_t tab = line.find('\t', start);
        const std::string field = line.substr(start, tab - start);
        call.push_back(call.empty() ? field : Unhex(field));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      calls.push_back(std::move(call));
    }
    return calls;
  }
  void ClearCalls() { std::ofstream(dir_.path() / "control" / "calls.log", std::ios::trunc); }

  // The argument list that runs `argv` inside the hub.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> wrapped{"/bin/bash", SourceDir() + "/scripts/hub-sandbox.sh",
                                     dir_.path().string(), "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
  }

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  static std::string Normalise(const std::string& path) {
    for (const auto& [link, real] : {std::pair{"/bin/", "/usr/bin/"}, {"/sbin/", "/usr/sbin/"}}) {
      if (path.rfind(link, 0) == 0) return real + path.substr(std::string(link).size());
    }
    return path;
  }
  std::filesystem::path LayerPath(const std::string& path) const {
    return dir_.path() / "layer" / Normalise(path).substr(1);
  }
  std::filesystem::path UpperPath(const std::string& path) const {
    return dir_.path() / "upper" / Normalise(path).substr(1);
  }
  static std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
  }

  TempDir dir_;
};

}  // namespace vlbodvar::testing
