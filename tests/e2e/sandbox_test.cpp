#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/hub_sandbox.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;

// The private hub itself: fakes record exact argument lists, sudo passes its command on,
// scripted answers come back, and nothing leaks to the host.
TEST(HubSandbox, RecordsCallsAndKeepsTheHostUntouched) {
  testing::HubSandbox hub;
  hub.InstallHubFakes();
  hub.SetResponse("systemctl", "echo \"state of $2\"; exit 3");
  hub.WriteFile("/var/lib/dpkg/status", "Package: bexmo\n");
  testing::TempDir out;
  testing::ChildProcess run(
      hub.Wrap({"/bin/sh", "-c",
                "sudo -n /bin/systemctl restart 'a b;$(x)'; echo rc=$?; "
                "cat /var/lib/dpkg/status; echo written > /etc/vlb-sandbox-probe"}),
      out.path().string(), out / "output");
  ASSERT_EQ(run.Wait(30s), 0) << run.Output();
  EXPECT_EQ(run.Output(), "state of a b;$(x)\nrc=3\nPackage: bexmo\n");
  const std::vector<testing::HubSandbox::Call> expected = {
      {"/usr/bin/sudo", "-n", "/bin/systemctl", "restart", "a b;$(x)"},
      {"/bin/systemctl", "restart", "a b;$(x)"}};
  EXPECT_EQ(hub.Calls(), expected);
  EXPECT_EQ(hub.ReadFile("/etc/vlb-sandbox-probe"), "written\n");
  EXPECT_FALSE(std::filesystem::exists("/etc/vlb-sandbox-probe"));
}

}  // namespace
}  // namespace vlbodvar
