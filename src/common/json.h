// Strict JSON reading and the two writing styles every stored record uses.
// Reading refuses a key given twice, values of the wrong type or width, and nesting deeper
// than kMaxNestingDepth; unknown keys are ignored. Writers keep the key order they are
// given (ordered_json) and never end with a line break.
//
// The JSON library copies, compares and converts values recursively: a hostile text nested
// a hundred thousand levels deep would overflow the stack in any of them. The depth cap
// keeps every parsed value shallow; readers still walk arrays in place and move values out
// rather than copy them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace pelk::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Far above any record the program reads (they nest four levels at most).
inline constexpr int kMaxNestingDepth = 512;

// Whether a key given twice fails the read. `path` holds the keys that lead from the top
// object to the object holding `key` ("[]" for an array element).
using DuplicateRule = std::function<bool(std::span<const std::string> path, std::string_view key)>;

// A rule refusing repeats of the listed key paths only; repeats of any other key are
// ignored with their values (the last one is kept).
DuplicateRule refuse_repeats_of(std::vector<std::vector<std::string>> known_paths);

struct ParseOptions {
  int max_depth = kMaxNestingDepth;
  DuplicateRule refuse_duplicate;  // empty: every repeated key fails the read
};

// Parses a whole text. A duplicate key anywhere fails with "duplicate field `k`"; arrays
// and objects nested deeper than the cap fail with "nesting deeper than N levels".
Result<Json> parse_strict(std::string_view text);
Result<Json> parse_strict(std::string_view text, const ParseOptions& options);
// Whether parse_strict refused a text for its nesting alone.
bool is_too_deep(const Error& error);

// Field readers over a parsed object. Absent means the key is missing; a JSON null for an
// optional field reads as absent. Errors name the key: "missing field `k`",
// "invalid type for `k`: expected a string", "invalid value for `k`: ...".
Result<std::string> req_string(const Json& obj, std::string_view key);
Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key);
Result<uint64_t> req_u64(const Json& obj, std::string_view key);
Result<std::optional<uint64_t>> opt_u64(const Json& obj, std::string_view key);
Result<uint32_t> req_u32(const Json& obj, std::string_view key);
Result<std::optional<uint32_t>> opt_u32(const Json& obj, std::string_view key);
Result<int64_t> req_i64(const Json& obj, std::string_view key);
Result<bool> req_bool(const Json& obj, std::string_view key);
Result<std::optional<bool>> opt_bool(const Json& obj, std::string_view key);
// The object must be a JSON object; the text says what was found otherwise.
Status require_object(const Json& value, std::string_view what);

// Value readers, for arrays and nested values ("what" names the value in errors).
Result<std::string> as_string(const Json& value, std::string_view what);
Result<uint64_t> as_u64(const Json& value, std::string_view what);
Result<uint32_t> as_u32(const Json& value, std::string_view what);

// Two-space indentation, no trailing line break; invalid UTF-8 becomes U+FFFD.
std::string dump_pretty(const OJson& value);
// No whitespace at all, no trailing line break; invalid UTF-8 becomes U+FFFD.
std::string dump_compact(const OJson& value);

// A path written into JSON: its bytes, with invalid UTF-8 replaced on dump.
inline std::string path_text(const std::string& native) { return native; }

}  // namespace pelk::json
