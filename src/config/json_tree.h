// The decoding rules of the configuration files (the daemon's and the relay's), in one place: a
// JSON text becomes a tree that keeps every member of an object in file order, duplicates
// included, and small decoders turn its values into fields by the files' rules (null leaves the
// field as it is, integers are whole numbers within 64 bits, a value of the wrong type is an
// error naming the key). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// The whole content of the file. Errors: "open <path>: <reason>", "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace gw::json_tree
