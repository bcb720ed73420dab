// The application configuration, fixed at build time: config/application.json (identity,
// window, permissions, package information) with the build settings (version, updater
// endpoint and key), the embedded setup page and the window icon.
#pragma once

#include <string_view>

#include "common/result.h"
#include "webview/context.h"

namespace pelk_desktop_lib {

// Builds the context from the built-in configuration text.
pelk::Result<pelk::webview::Context> build_context();
// Same, from a given configuration text (tests).
pelk::Result<pelk::webview::Context> build_context_from(std::string_view config_text);

}  // namespace pelk_desktop_lib
