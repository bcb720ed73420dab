// Runs the setup page (bootstrap-ui/index.html) in a real WebKitGTK web view, with a scripted
// window.pelk and a clock that only moves when a case says so (page_harness.js, injected at
// document start). The cases are data in setup_page_cases.js; each one becomes a test here.
// Set PELK_UI_SNAPSHOT_DIR to keep a PNG of the window at the end of every case.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kPage = fs::path(PELK_SOURCE_DIR) / "bootstrap-ui" / "index.html";
const fs::path kCases = fs::path(PELK_SOURCE_DIR) / "tests" / "ui" / "setup_page_cases.js";
const fs::path kHarness = fs::path(PELK_SOURCE_DIR) / "tests" / "ui" / "page_harness.js";

// A hang guard only: a case that has not finished by then is reported as stuck.
constexpr guint kGuardSeconds = 60;

// Yields an empty string for a file that cannot be opened, with no error of its own; main notices
// this for the cases file because no names come out of it.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The case names: the keys of setupPageCases, written one a line as `  name: {`. Read as
// text because listing the tests needs no display, and a JavaScriptCore context made in
// this process before GTK starts keeps WebKit from ever loading a page.
std::vector<std::string> case_names(const std::string& cases, std::string& error) {
  // Exactly two leading spaces select the top-level keys: "  retry: {" gives "retry", while a
  // nested "    config: {" has four and does not match.
  static const std::regex key(R"(^  ([A-Za-z0-9_]+): \{\s*$)");
  static const std::regex run(R"(^    async run\(h\) \{\s*$)");
  std::vector<std::string> names;
  std::size_t runs = 0;
  std::istringstream lines(cases);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, key)) names.push_back(m[1]);
    if (std::regex_match(line, run)) ++runs;
  }
  // The run methods are counted as a cross-check on the names. A case whose key line is laid out
  // differently, say with quotes, would otherwise drop out of the tests silently; here 12 runs
  // against 11 names sets the error.
  if (runs != names.size()) {
    error = std::to_string(runs) + " cases but " + std::to_string(names.size()) + " names found";
  }
  return names;
}

// Spins the main loop until `done` is set or the guard runs out.
bool spin_until(const bool& done) {
  bool expired = false;
  guint guard = g_timeout_add_seconds(
      kGuardSeconds,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done && !expired) g_main_context_iteration(nullptr, TRUE);
  // A guard that fired has already removed itself by returning G_SOURCE_REMOVE, and removing it
  // twice draws a GLib warning. One still pending must go, because it points at the local
  // `expired`.
  if (!expired) g_source_remove(guard);
  return done;
}

// State passed from the GTK and WebKit callbacks to the test. They get a raw pointer to it and run
// on the main loop that spin_until turns, so the flags need no locking.
struct Page {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;
  std::string load_error;
  bool finished = false;
  std::string result;
  std::string script_error;
  bool snapshot_done = false;
};

// Built on first use and kept for the life of the process, so cases run in one process share it.
// The ephemeral data manager keeps website data off the disk; the context holds its own reference
// to it, hence the unref.
WebKitWebContext* test_context() {
  static WebKitWebContext* context = [] {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return made;
  }();
  return context;
}

// Initialises GTK at most once and remembers a failure as well. gtk_init_check reports a missing
// display by returning false, where gtk_init would end the process. The variable is set first so
// that it is in place before any WebKit process starts, and a value already in the environment
// wins.
bool ensure_gtk() {
  static const bool ok = [] {
    // Software rendering under Xvfb: compositing only costs memory here.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return true;
  }();
  return ok;
}

void open_page(Page& page, const std::string& user_script) {
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(scripts, script);
  webkit_user_script_unref(script);

  // Both properties can be set only at construction, which is why the view comes from g_object_new
  // with the script already added to the manager.
  page.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", test_context(),
                                           "user-content-manager", scripts, nullptr));
  g_object_unref(scripts);
  GdkRGBA black = {0, 0, 0, 1};
  webkit_web_view_set_background_color(page.view, &black);

  g_signal_connect(page.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<Page*>(data)->loaded = true;
                   }),
                   &page);
  g_signal_connect(page.view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     static_cast<Page*>(data)->load_error =
                         "the web process ended (reason " + std::to_string(static_cast<int>(reason)) + ")";
                     // Ends the wait for loading at once when the web process dies, instead of
                     // letting the guard run out; load_error tells this apart from a real load.
                     static_cast<Page*>(data)->loaded = true;
                   }),
                   &page);
  // Records only the message. WebKit still emits WEBKIT_LOAD_FINISHED after a failed load, and
  // that sets `loaded`. Returning FALSE lets the default handling go on.
  g_signal_connect(page.view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
                     auto* p = static_cast<Page*>(data);
                     p->load_error = std::string(uri) + ": " + error->message;
                     return FALSE;
                   }),
                   &page);

  // The real window's size: 560 x 640, not resizable.
  page.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(page.window), 560, 640);
  gtk_window_set_resizable(GTK_WINDOW(page.window), FALSE);
  // A window that is not resizable takes its size from what its child requests, so the default
  // size alone would not hold it at 560 x 640.
  gtk_widget_set_size_request(GTK_WIDGET(page.view), 560, 640);
  gtk_container_add(GTK_CONTAINER(page.window), GTK_WIDGET(page.view));
  gtk_widget_show_all(page.window);

  gchar* uri = g_filename_to_uri(kPage.c_str(), nullptr, nullptr);
  webkit_web_view_load_uri(page.view, uri);
  g_free(uri);
}

// Starts the case and returns at once; the callback comes when the promise from runCase settles.
// The name travels as an argument, which the script body sees as the variable `name`, so it needs
// no quoting here.
void run_case(Page& page, const std::string& name) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  webkit_web_view_call_async_javascript_function(
      page.view, "return await window.__harness.runCase(name);", -1, g_variant_builder_end(&args), nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Page*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A null value means the script threw or the promise was rejected. Either way `finished`
        // is set below, so the caller stops waiting and then looks at script_error.
        if (value) {
          char* text = jsc_value_to_string(value);
          p->result = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          p->script_error = error ? error->message : "unknown script error";
          g_clear_error(&error);
        }
        p->finished = true;
      },
      &page);
}

void save_snapshot(Page& page, const fs::path& file) {
  webkit_web_view_get_snapshot(
      page.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Page*>(data);
        GError* error = nullptr;
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
          const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(source), "snapshot-path"));
          cairo_surface_write_to_png(surface, path);
          cairo_surface_destroy(surface);
        } else {
          std::cerr << "snapshot failed: " << (error ? error->message : "?") << "\n";
          g_clear_error(&error);
        }
        p->snapshot_done = true;
      },
      &page);
  // Attaching the path after the request was made is early enough, since the callback can run only
  // once spin_until turns the loop. The view owns the copy and frees it with g_free.
  g_object_set_data_full(G_OBJECT(page.view), "snapshot-path", g_strdup(file.c_str()), g_free);
  spin_until(page.snapshot_done);
}

// One test per case name. It loads the page with the cases and harness injected, waits for the
// load, runs the case, waits again, and turns the returned JSON into test failures. Each wait is
// followed by its checks, because a later step relies on the earlier one having succeeded.
class SetupPageCase : public testing::Test {
 public:
  explicit SetupPageCase(std::string name) : name_(std::move(name)) {}

  void TestBody() override {
    ASSERT_TRUE(ensure_gtk()) << "no display: run under Xvfb (xvfb-run -a)";
    // The order matters: install reads setupPageCases and __harness, so both files come before it.
    // The newline and semicolon between the parts keep a trailing line comment or an unfinished
    // statement from swallowing the next one. dump() turns the name into a quoted literal, so
    // retry becomes setupPageCases["retry"].
    const std::string user_script = read_text(kCases) + "\n;" + read_text(kHarness) +
                                    "\n;window.__harness.install(globalThis.setupPageCases[" +
                                    nlohmann::json(name_).dump() + "].config);\n";
    Page page;
    open_page(page, user_script);
    bool loaded = spin_until(page.loaded);
    // Checked before `loaded` because a failed load or a dead web process sets both, and this
    // message says what went wrong.
    ASSERT_TRUE(page.load_error.empty()) << page.load_error;
    ASSERT_TRUE(loaded) << "the page did not finish loading";

    run_case(page, name_);
    ASSERT_TRUE(spin_until(page.finished)) << "the case did not finish";
    ASSERT_TRUE(page.script_error.empty()) << page.script_error;

    // Taken before the failures are reported and while the window still exists, so a case with
    // failed checks leaves its picture too. A snapshot that fails is only logged.
    if (const char* dir = std::getenv("PELK_UI_SNAPSHOT_DIR")) {
      fs::create_directories(dir);
      save_snapshot(page, fs::path(dir) / (name_ + ".png"));
    }
    gtk_widget_destroy(page.window);

    auto outcome = nlohmann::json::parse(page.result);
    // ADD_FAILURE does not stop the test, so every entry of the list is reported, not just the
    // first.
    for (const auto& failure : outcome.at("failures")) ADD_FAILURE() << failure.get<std::string>();
  }

 private:
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string error;
  const auto names = case_names(read_text(kCases), error);
  // An unreadable or empty file gives zero runs and zero names, which agree and set no error, so
  // the empty list needs its own check. Without it the program would pass having run nothing.
  if (!error.empty() || names.empty()) {
    std::cerr << "cannot read the cases in " << kCases << ": " << error << "\n";
    return 1;
  }
  for (const auto& name : names) {
    // Registration has to come before RUN_ALL_TESTS. The factory keeps its own copy of the name
    // and is called when the test is about to run; GoogleTest deletes the object afterwards.
    testing::RegisterTest("SetupPage", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [name]() -> testing::Test* { return new SetupPageCase(name); });
  }
  return RUN_ALL_TESTS();
}
