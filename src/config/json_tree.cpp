#include "config/json_tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "utils/fd.h"

namespace gw::json_tree {
namespace {

// Builds a Node tree from nlohmann's SAX events, without recursion, refusing deep nesting.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr size_t kMaxDepth = 64;

  bool null() override { return Attach(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.type = Node::Type::kBool;
    n.b = v;
    return Attach(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.type = Node::Type::kInt;
    n.i = v;
    return Attach(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.type = Node::Type::kUint;
    n.u = v;
    return Attach(std::move(n));
  }
  bool number_float(number_float_t, const string_t& text) override {
    Node n;
    n.type = Node::Type::kFloat;
    n.s = text;
    return Attach(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.type = Node::Type::kString;
    n.s = std::move(v);
    return Attach(std::move(n));
  }
  bool binary(binary_t&) override { return Attach(Node{}); }
  bool start_object(std::size_t) override { return Open(Node::Type::kObject); }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::Type::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool Open(Node::Type t) {
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    Node n;
    n.type = t;
    stack_.push_back(std::move(n));
    return true;
  }
  bool Close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return Attach(std::move(n));
  }
  bool Attach(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back().type == Node::Type::kArray) {
      stack_.back().items.push_back(std::move(n));
    } else {
      stack_.back().keys.push_back(std::move(keys_.back()));
      stack_.back().items.push_back(std::move(n));
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Node> stack_;
  std::vector<std::string> keys_;
  Node root_;
  std::string error_;
};

// Turns nlohmann's parse error into "at line L, column C: <what>", leaving out the exception id and
// the last token read, which may hold part of a secret.
std::string DescribeParseError(std::string what) {
  if (size_t p = what.find("parse error "); p != std::string::npos) {
    what.erase(0, p + std::string_view("parse error ").size());
  }
  if (size_t p = what.find("; last read:"); p != std::string::npos) what.erase(p);
  return what;
}

}  // namespace

const char* TypeName(Node::Type t) {
  switch (t) {
    case Node::Type::kNull:
      return "null";
    case Node::Type::kBool:
      return "boolean";
    case Node::Type::kInt:
    case Node::Type::kUint:
    case Node::Type::kFloat:
      return "number";
    case Node::Type::kString:
      return "string";
    case Node::Type::kArray:
      return "array";
    case Node::Type::kObject:
      return "object";
  }
  return "value";
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(std::string_view key, const Node& n, std::string_view want) {
  return Error(fmt::format("cannot decode {} into \"{}\" of type {}", TypeName(n.type), key, want));
}

Status DecodeString(std::string_view key, const Node& n, std::string* out) {
  if (n.type == Node::Type::kNull) return {};
  if (n.type != Node::Type::kString) return Fail(TypeError(key, n, "string"));
  *out = n.s;
  return {};
}

Status DecodeInt(std::string_view key, const Node& n, int64_t* out) {
  switch (n.type) {
    case Node::Type::kNull:
      return {};
    case Node::Type::kInt:
      *out = n.i;
      return {};
    case Node::Type::kUint:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(fmt::format("number {} does not fit \"{}\" of type int64", n.u, key));
      }
      *out = static_cast<int64_t>(n.u);
      return {};
    case Node::Type::kFloat:
      return Fail(
          fmt::format("number {} is not a whole number for \"{}\" of type int64", n.s, key));
    default:
      return Fail(TypeError(key, n, "int64"));
  }
}

Status DecodeBool(std::string_view key, const Node& n, bool* out) {
  if (n.type == Node::Type::kNull) return {};
  if (n.type != Node::Type::kBool) return Fail(TypeError(key, n, "bool"));
  *out = n.b;
  return {};
}

// A list: null empties it; an array replaces it; a null element is the empty text.
Status DecodeStrings(std::string_view key, const Node& n, std::vector<std::string>* out) {
  if (n.type == Node::Type::kNull) {
    out->clear();
    return {};
  }
  if (n.type != Node::Type::kArray) return Fail(TypeError(key, n, "list of strings"));
  std::vector<std::string> values;
  values.reserve(n.items.size());
  for (const Node& item : n.items) {
    std::string v;
    if (auto st = DecodeString(key, item, &v); !st) return st;
    values.push_back(std::move(v));
  }
  *out = std::move(values);
  return {};
}

Result<Node> Parse(std::string_view json) {
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) return Fail(DescribeParseError(builder.error()));
  return std::move(builder.root());
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(fmt::format("open {}", path)));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(fmt::format("read {}", path)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace gw::json_tree
