// The least a GTK/WebKit program must do to show the workspace: open a window of the
// workspace's size, load the local server's page and wait until that page reports its
// first usable window through `window.pelk.invoke("bootstrap_mark_window_ready")`.
// bench/handover_bench.py compares the real program's start-up against this, and
// bench/memory_bench.py its memory once handed over.
//   handover_baseline [--stay] [--sandbox] [URL]
//     prints "ready <ms since process start>" and exits, or with --stay keeps the window
//     open until killed; --sandbox runs the web process in WebKit's sandbox, as the program
//     does where the sandbox can run (bench_support.py decides as the program does)
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

double ms_since_start() {
  // Process start time from /proc, so that the figure matches a launcher's view.
  FILE* f = std::fopen("/proc/self/stat", "r");
  unsigned long long start_ticks = 0;
  if (f) {
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    buf[n] = 0;
    std::fclose(f);
    const char* p = std::strrchr(buf, ')');
    for (int field = 2; p && field < 22; ++field) p = std::strchr(p + 1, ' ');
    if (p) start_ticks = std::strtoull(p + 1, nullptr, 10);
  }
  timespec up;
  clock_gettime(CLOCK_BOOTTIME, &up);
  const double now_ms = up.tv_sec * 1000.0 + up.tv_nsec / 1e6;
  return now_ms - start_ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

bool stay = false;

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::printf("ready %.1f\n", ms_since_start());
  std::fflush(stdout);
  if (!stay) gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--stay") == 0) {
    stay = true;
    ++arg;
  }
  if (arg < argc && std::strcmp(argv[arg], "--sandbox") == 0) {
    webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    ++arg;
  }
  const char* url = arg < argc ? argv[arg] : "http://127.0.0.1:3000";
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::ready", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "ready");
  webkit_user_content_manager_add_script(
      ucm, webkit_user_script_new("window.pelk = { invoke: (c) => (c === 'bootstrap_mark_window_ready' && "
                                  "window.webkit.messageHandlers.ready.postMessage(c), Promise.resolve(null)) };",
                                  WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                  nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Pelk baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
