// The updater that stands in for the framework's updater plug-in, as pages reach it through
// `window.pelk.updater`. The program's own update logic uses the fuller interface of
// desktop_update; these two calls are what the page bridge needs.
#pragma once

#include "common/json.h"
#include "common/result.h"

namespace pelk {

class UpdaterPlugin {
 public:
  virtual ~UpdaterPlugin() = default;
  // The page's check: null when nothing newer, else {"version", "currentVersion", "date",
  // "body"}; blocking.
  virtual Result<json::OJson> page_check() = 0;
  // Downloads, verifies and installs the update found by the last check; blocking.
  virtual Status page_download_and_install() = 0;
};

}  // namespace pelk
