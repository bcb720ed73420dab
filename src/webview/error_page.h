// The page the window shows in place of WebKit's own error page for a load that failed:
// WebKit's is black text with no colours of its own, a blank window in the dark one.
#pragma once

#include <string>
#include <string_view>

namespace pelk::webview {

// Text to put in an HTML page as text: markup and quotes are escaped, nothing else changes.
std::string html_text(std::string_view text);

// A page titled `title` that says `reason`, in the light or dark colours the window asks for.
std::string error_page_html(std::string_view title, std::string_view reason);

}  // namespace pelk::webview
