/*
 * Finds embedded files by exact key, unpacks them with Brotli into a buffer of their recorded
 * size, and picks a MIME type from a path's ending. The functions share no state, and a found
 * asset is a pointer into the table's own items.
 */
#include "webview/assets.h"

#include <brotli/decode.h>

namespace pelk::webview {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  for (std::size_t i = 0; i < count; ++i)
    if (key == items[i].key) return &items[i];
  return nullptr;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t out_size = out.size();
  // out_size goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // that decodes to fewer bytes fails the check below.
  auto status = BrotliDecoderDecompress(asset.size, asset.data, &out_size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.original_size)
    return make_error(ErrorKind::InvalidData, std::string("embedded asset ") + asset.key + " is corrupt");
  return out;
}

std::string_view mime_for_path(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},      {".htm", "text/html"},         {".css", "text/css"},
      {".js", "text/javascript"},  {".mjs", "text/javascript"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},         {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},       {".webp", "image/webp"},
      {".woff2", "font/woff2"},    {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".txt", "text/plain"},      {".wasm", "application/wasm"},
  };
  // The whole ending must match, case included: "/index.html" ends in "html", so ".htm" does not
  // take it.
  for (const auto& e : kTypes)
    if (path.size() >= e.ext.size() && path.substr(path.size() - e.ext.size()) == e.ext) return e.mime;
  return "application/octet-stream";
}

}  // namespace pelk::webview
