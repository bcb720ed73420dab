/*
 * Checks asset lookup, decompression and MIME types against a table of embedded test pages, and
 * the icon embedded with them. The damage tests work on copies of the asset record, so the shared
 * table stays intact for the other tests.
 */
#include "webview/assets.h"

#include <gtest/gtest.h>

namespace pelk::webview::test_pages {
const AssetTable& embedded_assets();
const unsigned char* window_icon();
}  // namespace pelk::webview::test_pages

namespace pelk::webview {
namespace {

TEST(Assets, EmbeddedFilesComeBackWholeUnderTheirKeys) {
  const AssetTable& table = test_pages::embedded_assets();
  const EmbeddedAsset* page = table.find("/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_STREQ(page->mime, "text/html");
  auto bytes = decompress(*page);
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find("<p id=\"text\">test page</p>"), std::string::npos);
  EXPECT_NE(table.find("/frame-host.html"), nullptr);
  // Keys are compared byte for byte: no slash is added or dropped, no case folded and no ".."
  // resolved.
  for (const char* missing : {"index.html", "/", "/INDEX.html", "/index.html/", "/../index.html"})
    EXPECT_EQ(table.find(missing), nullptr) << missing;
}

TEST(Assets, CorruptDataIsAnErrorNotAPartialFile) {
  const EmbeddedAsset* page = test_pages::embedded_assets().find("/index.html");
  ASSERT_NE(page, nullptr);
  std::string damaged(reinterpret_cast<const char*>(page->data), page->size);
  // XOR with a nonzero value always changes the byte.
  damaged[damaged.size() / 2] ^= 0x5a;
  EmbeddedAsset broken = *page;
  broken.data = reinterpret_cast<const unsigned char*>(damaged.data());
  auto bytes = decompress(broken);
  // Brotli carries no checksum, so a damaged stream may still decode to the recorded length.
  // Success is therefore accepted, but only with bytes that differ from the real page.
  if (bytes.ok()) {
    EXPECT_NE(*bytes, *decompress(*page)) << "damage went unnoticed";
  }
  EmbeddedAsset truncated = *page;
  // Half the stream leaves the decoder short of input, which must be an error; original_size stays
  // that of the whole page.
  truncated.size = page->size / 2;
  auto cut = decompress(truncated);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text, "embedded asset /index.html is corrupt");
}

TEST(Assets, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},         {"/fonts/DMSans-Bold.woff2", "font/woff2"},
      {"/pelk-icon.svg", "image/svg+xml"},  {"/app.js", "text/javascript"},
      {"/style.css", "text/css"},           {"/data.json", "application/json"},
      {"/icon.png", "image/png"},           {"/blob", "application/octet-stream"},
      {"/archive.html.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
}

TEST(Assets, AMissingIconFileGetsAPlaceholderOfTheRightSize) {
  // The test pages are embedded without an icon file.
  const unsigned char* icon = test_pages::window_icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon[3], 0xFF);                   // opaque
  // The icon has 32 * 32 * 4 = 4096 bytes, so index 4095 is the last pixel's alpha.
  EXPECT_EQ(icon[kIconBytes - 1], 0xFF);
}

}  // namespace
}  // namespace pelk::webview
