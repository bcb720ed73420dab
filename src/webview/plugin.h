// Plug-ins of the web-view layer: a name, a script added to every page, and operations that
// pages call by the name of the page API they serve ("updater.check"). A page may use an
// operation only when the permissions grant what operation_permission() names for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/app_handle.h"
#include "common/updater_plugin.h"
#include "webview/call_router.h"
#include "webview/context.h"
#include "webview/invoke.h"

namespace pelk::webview {

// What a plug-in may reach while the application is built.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  virtual const Context& context() const = 0;
  virtual AppHandle& handle() = 0;
  // The updater that AppHandle::updater() answers; null with the reason it is unavailable.
  virtual void set_updater(std::unique_ptr<UpdaterPlugin> updater, std::string unavailable_reason) = 0;
};

struct Plugin {
  std::string name;
  std::string page_script;  // runs in every page's top frame, after window.pelk exists
  std::map<std::string, Operation> operations;  // by page-API name
  std::function<void(PluginHost&)> init;
};

// Opens addresses in the desktop's default browser (GIO; never a shell). Its page script
// hands link clicks meant for a new window to its operation "opener.openUrl".
Plugin opener_plugin();
// Opens one address in the default browser; the error text is GIO's.
Status open_in_default_browser(const std::string& url);

// Restarts the application ("process.relaunch").
Plugin process_plugin();

// Makes the updater from the configured settings. A factory that answers null or an error
// leaves the updater unavailable.
using UpdaterFactory = std::function<Result<std::unique_ptr<UpdaterPlugin>>(const UpdaterSettings&, AppHandle&)>;
// The page's update check and download-and-install ("updater.check",
// "updater.downloadAndInstall"), both run on the blocking pool.
Plugin updater_plugin(UpdaterFactory factory);

}  // namespace pelk::webview
