/*
 * Builds an HTML page as one string, with title and reason both passed through the same escaping
 * so that neither can add markup.
 */
#include "webview/error_page.h"

namespace pelk::webview {

std::string html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the `&` of an added entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string error_page_html(std::string_view title, std::string_view reason) {
  return "<!doctype html><meta name=\"color-scheme\" content=\"light dark\"><title>" + html_text(title) +
         "</title><p>" + html_text(reason) + "</p>";
}

}  // namespace pelk::webview
