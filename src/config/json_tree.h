// The decoding rules of the configuration files (the daemon's and the relay's), in one place: a
// JSON text becomes a tree that keeps every member of an object in file order, duplicates
// included, and small decoders turn its values into fields by the files' rules (null leaves the
// field as it is, integers are whole numbers within 64 bits, a value of the wrong type is an
// error naming the key). Pure functions; safe from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace gw::json_tree {

// A JSON value; an object keeps every member in file order.
struct Node {
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Type type = Type::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string s;                  // string value, or the literal text of a non-integer number
  std::vector<Node> items;        // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to items
};

// Parses strict JSON (nesting at most 64 deep). The error says where parsing stopped ("at line L,
// column C: <what>") and never quotes the text read, which may hold part of a secret.
Result<Node> Parse(std::string_view json);

// "null", "boolean", "number", "string", "array" or "object".
const char* TypeName(Node::Type t);

// Whether a and b are equal ignoring the letter case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// "cannot decode <type> into "<key>" of type <want>".
Error TypeError(std::string_view key, const Node& n, std::string_view want);

// The field decoders: null leaves *out as it is (DecodeStrings empties the list); a value of
// another type fails with TypeError or, for numbers, "number <n> does not fit "<key>" of type
// int64" and "number <n> is not a whole number for "<key>" of type int64". A null list element is
// the empty text.
Status DecodeString(std::string_view key, const Node& n, std::string* out);
Status DecodeInt(std::string_view key, const Node& n, int64_t* out);
Status DecodeBool(std::string_view key, const Node& n, bool* out);
Status DecodeStrings(std::string_view key, const Node& n, std::vector<std::string>* out);

// The decoder of each field type, for the tables below.
inline Status DecodeValue(std::string_view key, const Node& n, std::string* out) {
  return DecodeString(key, n, out);
}
inline Status DecodeValue(std::string_view key, const Node& n, int64_t* out) {
  return DecodeInt(key, n, out);
}
inline Status DecodeValue(std::string_view key, const Node& n, bool* out) {
  return DecodeBool(key, n, out);
}
inline Status DecodeValue(std::string_view key, const Node& n, std::vector<std::string>* out) {
  return DecodeStrings(key, n, out);
}

// A key of a configuration object and the member of T its value fills.
template <typename T>
struct Field {
  std::string_view name;
  std::variant<std::string T::*, int64_t T::*, bool T::*, std::vector<std::string> T::*> member;
};

// Decodes value into the member of *out that key names in fields (ASCII letter case ignored),
// with the decoder of the member's type under the field's name; a key that names none is ignored.
template <typename T>
Status DecodeField(std::span<const Field<T>> fields, std::string_view key, const Node& value,
                   T* out) {
  for (const Field<T>& f : fields) {
    if (EqualFoldAscii(key, f.name)) {
      return std::visit([&](auto member) { return DecodeValue(f.name, value, &(out->*member)); },
                        f.member);
    }
  }
  return {};
}

// Whether key names one of fields (ASCII letter case ignored).
template <typename T>
bool HasField(std::span<const Field<T>> fields, std::string_view key) {
  for (const Field<T>& f : fields) {
    if (EqualFoldAscii(key, f.name)) return true;
  }
  return false;
}

// The names of fields, for the text of an unknown key.
template <typename T>
std::vector<std::string_view> FieldNames(std::span<const Field<T>> fields) {
  std::vector<std::string_view> names;
  for (const Field<T>& f : fields) names.push_back(f.name);
  return names;
}

// Calls decode(key, value) for each member of the object n in file order; the first error ends
// it. null has no members; another type fails with TypeError(key, n, want).
template <typename Fn>
Status DecodeMembers(std::string_view key, const Node& n, std::string_view want, Fn&& decode) {
  if (n.type == Node::Type::kNull) return {};
  if (n.type != Node::Type::kObject) return Fail(TypeError(key, n, want));
  for (size_t m = 0; m < n.keys.size(); ++m) {
    if (Status st = decode(n.keys[m], n.items[m]); !st) return st;
  }
  return {};
}

// A configuration file's text into a T: decode(key, value, &config) for each member of its
// object in file order, from a T as constructed; null is that T. Errors: Parse's, "cannot decode
// <type> into the configuration object", or the first of decode.
template <typename T, typename Fn>
Result<T> DecodeConfigText(std::string_view json, Fn&& decode) {
  auto tree = Parse(json);
  if (!tree) return Fail(tree.error());
  T config;
  if (tree->type == Node::Type::kNull) return config;
  if (tree->type != Node::Type::kObject) {
    return Fail(
        fmt::format("cannot decode {} into the configuration object", TypeName(tree->type)));
  }
  for (size_t m = 0; m < tree->keys.size(); ++m) {
    if (Status st = decode(tree->keys[m], tree->items[m], &config); !st) return Fail(st.error());
  }
  return config;
}

// The whole content of the file. Errors: "open <path>: <reason>", "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// A configuration file read, decoded and checked. Errors: "read config file failed: <why>",
// "decode config file failed: <why>", or the check's.
template <typename T, typename Decode>
Result<T> LoadConfigFile(const std::string& path, Decode&& decode, Status (*check)(T*)) {
  auto content = ReadWholeFile(path);
  if (!content) return Fail("read config file failed: " + content.error().Text());
  Result<T> config = decode(*content);
  if (!config) return Fail("decode config file failed: " + config.error().Text());
  if (Status st = check(&*config); !st) return Fail(st.error());
  return config;
}

}  // namespace gw::json_tree
