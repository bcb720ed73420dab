// The embedded page assets: files of the front-end directory, stored brotli-compressed in
// the executable by the build (embed_assets_tool.cpp) and decompressed per request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::webview {

struct EmbeddedAsset {
  const char* key;   // "/index.html": the path below the front-end directory
  const char* mime;  // "text/html"
  const unsigned char* data;  // brotli
  std::size_t size;
  std::size_t original_size;
};

struct AssetTable {
  const EmbeddedAsset* items = nullptr;
  std::size_t count = 0;

  const EmbeddedAsset* find(std::string_view key) const;
};

// The decompressed bytes of one asset.
Result<std::string> decompress(const EmbeddedAsset& asset);

// The MIME type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view mime_for_path(std::string_view path);

// The default window icon: 32 x 32 RGBA pixels.
inline constexpr std::size_t kIconSide = 32;
inline constexpr std::size_t kIconBytes = kIconSide * kIconSide * 4;

}  // namespace pelk::webview
