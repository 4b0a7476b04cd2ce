#pragma once
// The typed value of a zelk message ("val"), chosen by its value type ("val_t").
// Thread-safety: plain values.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::zelk {

class JsonWriter;

using IntMap = std::map<std::string, int64_t>;
using StrMap = std::map<std::string, std::string>;
using BoolMap = std::map<std::string, bool>;
using FloatMap = std::map<std::string, double>;
using IntArray = std::vector<int64_t>;
using StrArray = std::vector<std::string>;
using BoolArray = std::vector<bool>;
using FloatArray = std::vector<double>;

// The value of a built "object" message: a record's JSON, written with its own keys in its own
// order. Parsed "object" messages keep the raw text in ZelkMessage::ValueObj instead.
struct ObjectValue {
  ObjectValue() = default;
  ObjectValue(nlohmann::ordered_json j) : json(std::move(j)) {}  // NOLINT: implicit on purpose
  ObjectValue(const nlohmann::json& j) : json(j) {}              // NOLINT: keys come out sorted
  // Text that is already valid JSON (for instance written by a JsonWriter); spliced as is.
  static ObjectValue FromJsonText(std::string text) {
    ObjectValue v;
    v.text = std::move(text);
    return v;
  }

  nlohmann::ordered_json json;  // used when `text` is empty
  std::string text;

  void Write(JsonWriter& w) const;

  friend bool operator==(const ObjectValue&, const ObjectValue&) = default;
};

// Index order matters only to the implementation; read values with std::get_if.
using ZelkValue = std::variant<std::monostate,  // absent: "null" and unknown value types
                               std::string,     // "string", "bin"
                               int64_t,         // "int"
                               double,          // "float"
                               bool,            // "bool"
                               ObjectValue,     // "object" when built
                               IntMap, StrMap, BoolMap, FloatMap,           // "*_map"
                               IntArray, StrArray, BoolArray, FloatArray>;  // "*_array"

// The kind of value held, by the names of its value type ("string", "int", "str_map", ...;
// "null" when absent, "object" for a built object value). Never the value itself.
std::string_view ValueKindName(const ZelkValue& v);

// The natural text of a value, as "%+v" prints it: <nil>, hello, 3, 1e+06, true,
// map[a:1 b:2], [a b c]; an object prints its members as {key:value ...}.
std::string FormatValue(const ZelkValue& v);

}  // namespace corvane::zelk
