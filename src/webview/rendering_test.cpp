// How the window's pages are painted (run under Xvfb): the setup page by the CPU whenever it
// is shown, every site as WebKit paints it by default, whichever way the site reaches the
// window.
#include <string>

#include "support/page_permissions.h"
#include "webview/gui_fixture.h"

namespace pelk::webview {
namespace {

using namespace gui_testing;

const char* kSitePage = "<!doctype html><title>site</title><p>site page</p>";

WebKitHardwareAccelerationPolicy policy_of(WebKitWebView* view) {
  return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
}

// What a view that nobody configured gets.
WebKitHardwareAccelerationPolicy webkits_own_policy() {
  WebKitSettings* fresh = webkit_settings_new();
  const WebKitHardwareAccelerationPolicy policy = webkit_settings_get_hardware_acceleration_policy(fresh);
  g_object_unref(fresh);
  return policy;
}

// Whether the page's 3D transforms are composited: never where it is painted by the CPU.
const char* kComposited = "return matchMedia('(-webkit-transform-3d)').matches;";

enum class Way { kHandOverToTheSpare, kHandOverBeforeTheSpare, kPagesOwnNavigation };

struct Case {
  const char* name;
  Way way;
  bool site_in_the_spare;  // the site ends up in the spare's view, not the setup page's
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Rendering : public GuiFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LoopbackServer>(LoopbackServer::Pages{{"/", kSitePage}});
    Context ctx = setup_form_context();
    ctx.permissions = testing::app_permissions(Origin{"http", "127.0.0.1", 1});
    Builder builder;
    builder.invoke_handler([](const Invoke& call) {
      if (call.command() != "go") return false;
      navigate_for(call);
      return true;
    });
    const bool at_once = GetParam().way == Way::kHandOverBeforeTheSpare;
    ASSERT_NO_FATAL_FAILURE(start_app(builder, std::move(ctx), at_once ? site() : ""));
  }

  std::string site() const { return server_->origin() + "/"; }

  std::unique_ptr<LoopbackServer> server_;
};

TEST_P(Rendering, TheSetupPageIsPaintedByTheCpuAndEverySiteAsWebKitWould) {
  const Case& c = GetParam();
  ASSERT_NE(webkits_own_policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (c.way != Way::kHandOverBeforeTheSpare) {
    EXPECT_EQ(policy_of(app_->web_view()), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    EXPECT_EQ(eval(kComposited), false);
    ASSERT_TRUE(wait_until([&] { return app_->spare_view_ready(); }));
    finished_.clear();
    const std::string target = json::Json(site()).dump();
    if (c.way == Way::kHandOverToTheSpare)
      eval("setTimeout(() => pelk.invoke('go', { url: " + target + " })); return null;");
    else
      eval("location.href = " + target + "; return null;");
    ASSERT_TRUE(wait_for_load(site()));
  }
  EXPECT_EQ(app_->web_view() != first_view_, c.site_in_the_spare);
  EXPECT_EQ(eval("return document.title;"), "site");
  EXPECT_EQ(policy_of(app_->web_view()), webkits_own_policy());
  EXPECT_EQ(eval(kComposited), true);

  // The setup page shown again in that view (a site given up, a first site refused) is
  // painted by the CPU as at the start.
  const std::string start = "pelk-app://localhost/index.html";
  finished_.clear();
  ASSERT_TRUE(app_->handle().window("main")->navigate(start).ok());
  ASSERT_TRUE(wait_for_load(start));
  EXPECT_EQ(policy_of(app_->web_view()), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(eval(kComposited), false);
}

INSTANTIATE_TEST_SUITE_P(Ways, Rendering,
                         ::testing::Values(Case{"HandOverToTheSpare", Way::kHandOverToTheSpare, true},
                                           Case{"HandOverBeforeTheSpare", Way::kHandOverBeforeTheSpare, false},
                                           Case{"PagesOwnNavigation", Way::kPagesOwnNavigation, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelk::webview
