// The application's page permissions, as its configuration grants them: the program's
// commands, the update check and install and the restart for the local pages and one
// loopback origin; events and the window's close, minimise and drag for the local pages only.
#pragma once

#include "webview/permissions.h"

namespace pelk::testing {

inline webview::Permissions app_permissions(webview::Origin remote = {"http", "127.0.0.1", 3000}) {
  webview::Permissions perms;
  webview::PermissionSet set;
  set.name = "remote-updater";
  set.windows = {"main"};
  set.local = true;
  set.remote = {std::move(remote)};
  set.grants = {"updater:check", "updater:download-and-install", "process:restart"};
  perms.enabled = {set};
  perms.local_grants = {"event:listen", "window:close", "window:minimize", "window:start-dragging"};
  return perms;
}

}  // namespace pelk::testing
