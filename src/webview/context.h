// The application context: everything the web-view layer needs to know about the
// application before it exists. Built once, before the application is built, and only
// read afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "webview/assets.h"
#include "webview/permissions.h"

namespace pelk::webview {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string start_page = "index.html";  // below the application's own scheme
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool dark = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // standard base64 of a minisign public-key file
  std::string windows_install_mode;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  std::string product_name;
  std::string identifier;
  std::string version;
  // The scheme the embedded assets are served under; pages may not navigate to it.
  std::string app_scheme = "pelk-app";
  WindowConfig window;
  bool global_script = true;  // expose window.pelk to the window's pages
  Permissions permissions;
  UpdaterSettings updater;
  PackageInfo package;
  std::string dev_url;
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  AssetTable assets;
  const unsigned char* icon_rgba = nullptr;  // kIconBytes, or none

  // The address of a local page: "pelk-app://localhost/index.html".
  std::string local_url(const std::string& page) const { return app_scheme + "://localhost/" + page; }
};

}  // namespace pelk::webview
