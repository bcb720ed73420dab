// The updater's real installation: a signed package from the loopback endpoint installed
// with /usr/bin/dpkg, as root test builds do. Skips unless run as root.
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop_update/update_test_support.h"

namespace pelk::desktop_update {
namespace {

using namespace desktop_update::testing;

// Its own package name, so that a real pelk-desktop on the machine is never touched.
constexpr const char* kPackage = "pelk-desktop-updater-test";

std::string installed_version() {
  std::string out;
  auto status = run_program({"/usr/bin/dpkg-query", "-W", "-f=${Version}", kPackage}, {}, &out);
  return status && *status == 0 ? out : std::string();
}

TEST(DpkgInstallTest, InstallsTheVerifiedPackageWithDpkg) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!installed_version().empty()) GTEST_SKIP() << kPackage << " is already installed";

  pelk::testing::TempDir tmp;
  TestCa ca(tmp.path() / "ca");
  UpdateServer server(ca, tmp.path() / "www");
  MinisignKeys keys(tmp.path() / "keys");
  ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  const std::string deb = build_deb(tmp.path(), "1.0.9", kPackage);
  spill(tmp.path() / "pkg.deb", deb);
  server.put("pkg.deb", deb);
  server.put("latest.json", json::dump_compact(json::OJson{{"version", "1.0.9"},
                                                           {"url", server.url("/pkg.deb")},
                                                           {"signature", keys.sign(tmp.path() / "pkg.deb")}}));
  server.set_routes({{"/latest.json", {{"file", "latest.json"}}}, {"/pkg.deb", {{"file", "pkg.deb"}}}});

  UpdaterConfig c;
  c.endpoint = server.url("/latest.json");
  c.public_key = keys.public_file();
  c.current_version = "1.0.8";
  c.install.direct = true;
  c.package_name = kPackage;
  Updater updater(c);
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  Status installed = updater.download_and_install(**found, nullptr, nullptr);
  const std::string version = installed_version();
  // Undo before judging, so a failed expectation leaves nothing installed. dpkg refuses at
  // once while another dpkg holds its lock, so it is asked again for up to a minute.
  for (int attempt = 0; attempt < 120 && !installed_version().empty(); ++attempt) {
    (void)run_program({"/usr/bin/dpkg", "--purge", kPackage}, {}, nullptr);
    if (!installed_version().empty()) ::usleep(500 * 1000);
  }
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(version, "1.0.9");
  EXPECT_EQ(installed_version(), "");
}

}  // namespace
}  // namespace pelk::desktop_update
