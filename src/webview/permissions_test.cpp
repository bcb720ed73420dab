/*
 * Checks how the text of an origin is read, and how sets and local grants then decide what a page
 * may do. The decision test builds its pages from committed addresses through page_context, so
 * that step is tested along with the answers.
 */
#include "webview/permissions.h"

#include <gtest/gtest.h>

namespace pelk::webview {
namespace {

TEST(Permissions, OriginsAreSchemeHostAndPort) {
  struct Case {
    const char* text;
    const char* origin;  // null: refused
  };
  // Accepted texts come back normalised: scheme and host in lower case, the port filled in (443
  // for https), a lone trailing slash dropped.
  const Case cases[] = {
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"HTTP://LocalHost:5173", "http://localhost:5173"},
      {"https://localhost", "https://localhost:443"},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000"},
      {"http://127.0.0.1:3000/path", nullptr},
      {"http://user@127.0.0.1:3000", nullptr},
      {"http://127.0.0.1:3000?x", nullptr},
      {"127.0.0.1:3000", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = parse_origin(c.text);
    if (!c.origin) {
      EXPECT_FALSE(o.ok());
      continue;
    }
    // Stops the test here, because the next line reads the value, which a failed result lacks.
    ASSERT_TRUE(o.ok()) << o.error().text;
    EXPECT_EQ(o->text(), c.origin);
  }
}

TEST(Permissions, LocalGrantsHoldOnlyForTheLocalPagesOfTheirWindow) {
  Permissions perms;
  perms.local_window = "main";
  perms.local_grants = {"window:close"};
  PermissionSet everywhere;
  everywhere.name = "all-windows";
  // The "*" matches both windows used below, but local stays false, so the set still covers no
  // local page.
  everywhere.windows = {"*"};
  everywhere.remote = {Origin{"http", "127.0.0.1", 3000}};
  everywhere.grants = {"updater:check"};
  perms.enabled = {everywhere};

  auto local_main = page_context("main", "pelk-app://localhost/index.html", "pelk-app");
  // Same address as above; only the window label differs, so the label alone decides the answers
  // for "window:close".
  auto local_other = page_context("other", "pelk-app://localhost/index.html", "pelk-app");
  auto remote_other = page_context("other", "http://127.0.0.1:3000/", "pelk-app");
  EXPECT_TRUE(perms.may_use(local_main, "window:close"));
  EXPECT_FALSE(perms.may_use(local_other, "window:close"));
  EXPECT_FALSE(perms.may_call_command(local_main)) << "no enabled set covers local pages";
  EXPECT_TRUE(perms.may_use(remote_other, "updater:check"));
  EXPECT_TRUE(perms.may_call_command(remote_other));
  EXPECT_FALSE(perms.may_use(remote_other, "window:close"));
}

}  // namespace
}  // namespace pelk::webview
