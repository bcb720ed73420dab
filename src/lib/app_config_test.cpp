/*
 * Checks the context built from the real built-in configuration: its fixed values, the embedded
 * assets and icon, and which pages may call what. These tests share one context that is built on
 * first use. The last test works on altered copies of the configuration text instead, to show that
 * each kind of mistake is refused as a whole. A deliberate change to the configuration therefore
 * has to be made here as well.
 */
#include "lib/app_config.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/build_settings.h"
#include "lib/application_config_text.h"

namespace pelk_desktop_lib {
namespace {

using pelk::webview::Context;
using pelk::webview::page_context;

const Context& context() {
  // Built once, by whichever test asks first. If that fails, the error is reported there and the
  // other tests get an empty context, so they fail on its values and not by reading a result that
  // does not exist.
  static const Context ctx = [] {
    auto built = build_context();
    EXPECT_TRUE(built.ok()) << built.error().text;
    return built.ok() ? built.value() : Context{};
  }();
  return ctx;
}

TEST(AppConfig, IdentityWindowAndPackage) {
  const Context& ctx = context();
  EXPECT_EQ(ctx.product_name, "Pelk");
  EXPECT_EQ(ctx.identifier, "so.quelden.desktop");
  EXPECT_EQ(ctx.version, pelk::build::kPackageVersion);
  const auto& w = ctx.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Pelk");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(560, 640));
  EXPECT_EQ(w.min_width, 480);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.dark);
  EXPECT_TRUE(ctx.global_script);
  EXPECT_EQ(ctx.dev_url, "http://127.0.0.1:5173/");
  EXPECT_EQ(ctx.package.name, "Pelk");
  EXPECT_EQ(ctx.package.package_name, "pelk-desktop");
  EXPECT_EQ(ctx.package.description, "Self-contained local Pelk desktop node");
  EXPECT_EQ(ctx.package.authors, "Pelk");
  EXPECT_EQ(ctx.package.version, pelk::build::kPackageVersion);
  EXPECT_EQ(ctx.bundle_icons.size(), 5u);
  EXPECT_EQ(ctx.updater.endpoints, std::vector<std::string>{pelk::build::kUpdaterEndpoint});
  EXPECT_EQ(ctx.updater.windows_install_mode, "passive");
  // Padded base64 has a length divisible by four. Zero would pass this too, which is why the next
  // line asks for a key that is not empty.
  EXPECT_EQ(ctx.updater.pubkey.size() % 4, 0u);
  EXPECT_FALSE(ctx.updater.pubkey.empty());
}

TEST(AppConfig, EmbedsTheSetupPageWithItsFontsAndMarks) {
  const Context& ctx = context();
  for (const char* key : {"/index.html", "/fonts/DMSans-Regular.woff2", "/fonts/DMSans-Medium.woff2",
                          "/fonts/DMSans-SemiBold.woff2", "/fonts/DMSans-Bold.woff2",
                          "/fonts/MazzardSoftM-Light.woff2", "/pelk-icon.svg", "/pelk-logo-blueprint-loading.svg"}) {
    SCOPED_TRACE(key);
    const auto* asset = ctx.assets.find(key);
    // Fatal, because the asset is dereferenced right after.
    ASSERT_NE(asset, nullptr);
    auto bytes = pelk::webview::decompress(*asset);
    ASSERT_TRUE(bytes.ok());
    // The unpacked size must match the size stored with the asset, and the check after it keeps an
    // empty asset from passing with 0 equal to 0.
    EXPECT_EQ(bytes->size(), asset->original_size);
    EXPECT_GT(bytes->size(), 0u);
  }
  EXPECT_STREQ(ctx.assets.find("/index.html")->mime, "text/html");
  EXPECT_STREQ(ctx.assets.find("/fonts/DMSans-Bold.woff2")->mime, "font/woff2");
  EXPECT_STREQ(ctx.assets.find("/pelk-icon.svg")->mime, "image/svg+xml");
  // An unknown path gives null and does not fall back to the index page.
  EXPECT_EQ(ctx.assets.find("/missing.html"), nullptr);
  ASSERT_NE(ctx.icon_rgba, nullptr);
  std::ifstream icon(PELK_SOURCE_DIR "/icons/32x32.rgba", std::ios::binary);
  std::string pixels((std::istreambuf_iterator<char>(icon)), std::istreambuf_iterator<char>());
  // The icon is a bare pointer without a length. Checking the source file's size first makes the
  // comparison below cover exactly the bytes both sides should have.
  ASSERT_EQ(pixels.size(), pelk::webview::kIconBytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx.icon_rgba), pelk::webview::kIconBytes), pixels);
}

// A page's rights depend on its window label and its origin together. The embedded page gets
// commands and window control, the listed loopback origins get only the commands, and everything
// else gets nothing.
TEST(AppConfig, PermissionsFollowTheCallingPagesOrigin) {
  const auto& perms = context().permissions;
  struct Case {
    const char* window;
    const char* uri;
    bool commands;  // the program's commands, the updater and restart
    bool setup;     // listen, close, minimise, drag
  };
  const Case cases[] = {
      {"main", "pelk-app://localhost/index.html", true, true},
      {"main", "http://127.0.0.1:3000/workspace?x=1", true, false},
      {"main", "http://127.0.0.1:5173/", true, false},
      {"main", "https://127.0.0.1:3443/", true, false},
      {"main", "http://localhost:3000/", true, false},
      {"main", "http://LOCALHOST:5173/", true, false},
      {"main", "https://localhost:3443/deep/path", true, false},
      {"main", "http://127.0.0.1:3001/", false, false},
      {"main", "http://127.0.0.1:3443/", false, false},
      {"main", "https://127.0.0.1:3000/", false, false},
      {"main", "http://127.0.0.1/", false, false},
      {"main", "http://[::1]:3000/", false, false},
      {"main", "http://127.0.0.2:3000/", false, false},
      {"main", "https://example.com/", false, false},
      {"main", "about:blank", false, false},
      {"main", "file:///tmp/index.html", false, false},
      {"main", "data:text/html,hi", false, false},
      {"other", "pelk-app://localhost/index.html", false, false},
      {"other", "http://127.0.0.1:3000/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.uri);
    auto page = page_context(c.window, c.uri, "pelk-app");
    EXPECT_EQ(perms.may_call_command(page), c.commands);
    for (const char* op : {"updater:check", "updater:download-and-install", "process:restart"})
      EXPECT_EQ(perms.may_use(page, op), c.commands) << op;
    for (const char* op : {"event:listen", "window:close", "window:minimize", "window:start-dragging"})
      EXPECT_EQ(perms.may_use(page, op), c.setup) << op;
    // These are refused even to the embedded page, which shows that a grant covers named
    // operations and not a whole group such as "window:" or "updater:".
    for (const char* op : {"opener:open-url", "window:maximize", "updater:other", ""})
      EXPECT_FALSE(perms.may_use(page, op)) << op;
  }
}

TEST(AppConfig, BrokenConfigurationFailsTheBuildOfTheContext) {
  std::string good = kApplicationConfig;
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    auto at = text.find(from);
    // Guards the test itself: if the configuration is reworded and the pattern no longer occurs,
    // this names the stale pattern. The check below it is needed because replacing at npos would
    // throw.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Apart from the first two, each case changes one place in a valid text: a repeated key, an
  // origin with a path, text that is no origin, a number given as a string, a policy that is set,
  // and an enabled set without a definition.
  const std::string cases[] = {
      "",
      "{}",
      replaced("\"title\": \"Pelk\",", "\"title\": \"Pelk\", \"title\": \"Other\","),
      replaced("\"http://127.0.0.1:3000\"", "\"http://127.0.0.1:3000/path\""),
      replaced("\"http://127.0.0.1:3000\"", "\"not an origin\""),
      replaced("\"width\": 560", "\"width\": \"560\""),
      replaced("\"contentSecurityPolicy\": null", "\"contentSecurityPolicy\": \"default-src 'self'\""),
      replaced("\"enabledPermissionSets\": [\"remote-updater\"]", "\"enabledPermissionSets\": [\"missing\"]"),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_FALSE(build_context_from(text).ok());
  }
  // The unaltered text must still succeed; otherwise the refusals above could have a cause other
  // than the edits.
  EXPECT_TRUE(build_context_from(good).ok());
}

}  // namespace
}  // namespace pelk_desktop_lib
