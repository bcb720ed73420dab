// The setup page's files and the default window icon, generated into the build from
// bootstrap-ui/ and icons/32x32.rgba.
#pragma once

#include "webview/assets.h"

namespace pelk_desktop_lib::setup_page {

const pelk::webview::AssetTable& embedded_assets();
const unsigned char* window_icon();  // 32 x 32 RGBA

}  // namespace pelk_desktop_lib::setup_page
