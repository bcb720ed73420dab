/*
 * Turns JSON text into values and reads typed fields out of them, reporting failures as Error
 * values. parse_strict runs nlohmann's parser with a callback that keeps a stack of the open
 * arrays and objects; the callback throws to stop the parse, and parse_strict catches that and
 * builds the error. The field readers look a key up with find and pass the value on to the type
 * checks, which share type_error and unsigned_value so that their messages agree.
 */
#include "common/json.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

namespace pelk::json {
namespace {

// Thrown by the parse callback and caught in parse_strict. It does not derive from std::exception,
// so the library handlers there cannot take it.
struct DuplicateKey {
  std::string key;
};

struct TooDeep {};
// Shared by parse_strict, which writes it, and is_too_deep, which recognises it; the two must keep
// using the same text.
constexpr std::string_view kTooDeepPrefix = "nesting deeper than ";

// One open array or object while parsing: the keys seen in it, and the last one, which
// names the value being read.
struct OpenValue {
  // False for an array, which stands as "[]" in a duplicate rule's path.
  bool object = false;
  std::set<std::string> seen;
  std::string last_key;
};

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating-point number";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    default: return "an unsupported value";
  }
}

std::string backquoted(std::string_view key) { return "`" + std::string(key) + "`"; }

// `what` goes into the text as it is, so callers quote a key themselves with backquoted.
Error type_error(std::string_view what, const Json& v, std::string_view expected) {
  return make_error(ErrorKind::InvalidData,
                    "invalid type for " + std::string(what) + ": expected " + std::string(expected) +
                        ", found " + type_name(v));
}

// Points into `obj`, so the result lasts only as long as that value stays unchanged. A non-object
// gives nullptr too, so the required readers report a missing field for it; call require_object
// first to have the wrong type named.
const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

Error missing(std::string_view key) {
  return make_error(ErrorKind::InvalidData, "missing field " + backquoted(key));
}

// The library stores an integer without a minus sign as unsigned, and is_number_integer is true
// for both kinds, so the unsigned test has to come first. Fractions fail as a wrong type, and so
// does an integer too large for 64 bits, which the library reads as floating-point.
Result<uint64_t> unsigned_value(const Json& v, std::string_view what, uint64_t max) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max)
      return make_error(ErrorKind::InvalidData,
                        "invalid value for " + std::string(what) + ": " + std::to_string(n) +
                            " is out of range");
    return n;
  }
  if (v.is_number_integer()) {
    return make_error(ErrorKind::InvalidData, "invalid value for " + std::string(what) + ": " +
                                                  std::to_string(v.get<int64_t>()) +
                                                  " is negative, expected an unsigned integer");
  }
  return type_error(what, v, "an unsigned integer");
}

}  // namespace

DuplicateRule refuse_repeats_of(std::vector<std::vector<std::string>> known_paths) {
  return [known = std::move(known_paths)](std::span<const std::string> path, std::string_view key) {
    for (const auto& k : known) {
      // Each listed path ends with the key itself: {"o", "k"} matches path {"o"} with key "k". The
      // size test also keeps back() off an empty list and std::equal within `k`.
      if (k.size() != path.size() + 1 || k.back() != key) continue;
      if (std::equal(path.begin(), path.end(), k.begin())) return true;
    }
    return false;
  };
}

// Goes by the start of the text, since other parse failures have the same kind. Ask before adding
// context to the error, which would move the prefix.
bool is_too_deep(const Error& error) { return error.text.starts_with(kTooDeepPrefix); }

Result<Json> parse_strict(std::string_view text) { return parse_strict(text, ParseOptions{}); }

Result<Json> parse_strict(std::string_view text, const ParseOptions& options) {
  std::vector<OpenValue> open;
  std::vector<std::string> path;  // scratch for the duplicate rule
  // The parser itself is iterative; the cap stops it before the value it builds gets deep.
  // `depth` counts the arrays and objects around the event.
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // The outermost value starts at depth 0, so a cap of 512 admits depths 0 to 511 and
        // refuses the 513th level before it is built.
        if (depth >= options.max_depth) throw TooDeep{};
        open.push_back({event == Json::parse_event_t::object_start, {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        OpenValue& top = open.back();
        top.last_key = parsed.get<std::string>();
        // insert reports false in `second` when this object already had the key; a new key needs
        // no further check.
        if (top.seen.insert(top.last_key).second) break;
        bool refuse = true;
        if (options.refuse_duplicate) {
          path.clear();
          // Leaves out the innermost object, whose key goes to the rule separately. In
          // {"o":[{"k":1,"k":2}]} the second "k" is judged with path {"o", "[]"}.
          for (size_t i = 0; i + 1 < open.size(); ++i) path.push_back(open[i].object ? open[i].last_key : "[]");
          refuse = options.refuse_duplicate(path, top.last_key);
        }
        if (refuse) throw DuplicateKey{top.last_key};
        break;
      }
      default: break;
    }
    // False would make the library drop the value from the result.
    return true;
  };
  try {
    // The last two arguments make the library throw on a syntax error and treat comments as syntax
    // errors.
    return Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const DuplicateKey& d) {
    return make_error(ErrorKind::InvalidData, "duplicate field " + backquoted(d.key));
  } catch (const TooDeep&) {
    return make_error(ErrorKind::InvalidData,
                      std::string(kTooDeepPrefix) + std::to_string(options.max_depth) + " levels");
  } catch (const Json::parse_error& e) {
    // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string what = e.what();
    // Cuts after the first "] ", so the message starts at "parse error at line".
    auto pos = what.find("] ");
    return make_error(ErrorKind::InvalidData, pos == std::string::npos ? what : what.substr(pos + 2));
  } catch (const std::exception& e) {
    // Takes what is not a parse_error, such as the library's out_of_range for a number like 1e999.
    // It must stay after the parse_error handler, whose type also derives from std::exception.
    return make_error(ErrorKind::InvalidData, e.what());
  }
}

Status require_object(const Json& value, std::string_view what) {
  if (value.is_object()) return {};
  return type_error(what, value, "an object");
}

Result<std::string> as_string(const Json& value, std::string_view what) {
  if (!value.is_string()) return type_error(what, value, "a string");
  return value.get<std::string>();
}

Result<uint64_t> as_u64(const Json& value, std::string_view what) {
  return unsigned_value(value, what, std::numeric_limits<uint64_t>::max());
}

// The range is checked in 64 bits before the cast, so 4294967296 is an error and does not turn
// into 0.
Result<uint32_t> as_u32(const Json& value, std::string_view what) {
  auto r = unsigned_value(value, what, std::numeric_limits<uint32_t>::max());
  if (!r) return r.error();
  return static_cast<uint32_t>(*r);
}

Result<std::string> req_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  return as_string(*v, backquoted(key));
}

// Success has two forms, an empty optional and a value, so callers check the Result first and the
// optional second. A present value of the wrong type is still an error.
Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto s = as_string(*v, backquoted(key));
  if (!s) return s.error();
  return std::optional<std::string>{std::move(*s)};
}

Result<uint64_t> req_u64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  return as_u64(*v, backquoted(key));
}

Result<std::optional<uint64_t>> opt_u64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<uint64_t>{};
  auto n = as_u64(*v, backquoted(key));
  if (!n) return n.error();
  return std::optional<uint64_t>{*n};
}

Result<uint32_t> req_u32(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  return as_u32(*v, backquoted(key));
}

Result<std::optional<uint32_t>> opt_u32(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<uint32_t>{};
  auto n = as_u32(*v, backquoted(key));
  if (!n) return n.error();
  return std::optional<uint32_t>{*n};
}

Result<int64_t> req_i64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  // nlohmann counts unsigned numbers as integers too: look at the unsigned ones first, or
  // values past the signed range would wrap.
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    // Compared as unsigned: 9223372036854775807 passes and 9223372036854775808 is refused.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return make_error(ErrorKind::InvalidData,
                        "invalid value for " + backquoted(key) + ": " + std::to_string(n) + " is out of range");
    return static_cast<int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return type_error(backquoted(key), *v, "an integer");
}

Result<bool> req_bool(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  // Only true and false pass; 0, 1 and "true" are type errors.
  if (!v->is_boolean()) return type_error(backquoted(key), *v, "a boolean");
  return v->get<bool>();
}

Result<std::optional<bool>> opt_bool(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return type_error(backquoted(key), *v, "a boolean");
  return std::optional<bool>{v->get<bool>()};
}

std::string dump_pretty(const OJson& value) {
  // The false leaves non-ASCII characters unescaped. The replace handler matters because the
  // default one throws on invalid UTF-8.
  return value.dump(2, ' ', false, OJson::error_handler_t::replace);
}

std::string dump_compact(const OJson& value) {
  // An indent of -1 selects the library's single-line form.
  return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace pelk::json
