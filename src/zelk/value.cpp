/*
 * Turns a ZelkValue into its display text in the "%+v" style, and writes an ObjectValue as JSON.
 * FormatValue uses std::visit to pick a path for each alternative. The empty alternative prints
 * <nil>. An ObjectValue prints its raw text if it has any, otherwise a recursive walk of its JSON.
 * Maps and arrays print as bracketed lists separated by spaces, and scalars go through the
 * FormatOne overloads. ValueKindName reads a fixed name table by variant index, and a compile-time
 * check ties the table's size to the variant.
 */
#include "zelk/value.hpp"

#include <iterator>
#include <variant>

#include <fmt/format.h>

#include "utils/textfmt.hpp"
#include "zelk/json_write.hpp"

namespace corvane::zelk {
namespace {

// Walks the JSON recursively without quoting keys or strings, so {"a":[1,"x"],"b":null} prints as
// {a:[1 x] b:<nil>}. Null, binary and discarded values all fall to <nil>.
template <class J>
void FormatJson(std::string& out, const J& j) {
  using T = nlohmann::detail::value_t;
  switch (j.type()) {
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        FormatJson(out, it.value());
      }
      out += '}';
      break;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        FormatJson(out, e);
      }
      out += ']';
      break;
    }
    case T::string:
      out += j.template get_ref<const std::string&>();
      break;
    case T::boolean:
      out += j.template get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += fmt::format("{}", j.template get<int64_t>());
      break;
    // Unsigned numbers are read as uint64_t, so a value such as 18446744073709551615 prints in
    // full and is not read through int64_t.
    case T::number_unsigned:
      out += fmt::format("{}", j.template get<uint64_t>());
      break;
    case T::number_float:
      out += FormatFloatV(j.template get<double>());
      break;
    default:
      out += "<nil>";
  }
}

void FormatOne(std::string& out, const std::string& v) {
  out += v;
}
void FormatOne(std::string& out, int64_t v) {
  out += fmt::format("{}", v);
}
void FormatOne(std::string& out, double v) {
  out += FormatFloatV(v);
}
void FormatOne(std::string& out, bool v) {
  out += v ? "true" : "false";
}

template <class M>
void FormatMap(std::string& out, const M& m) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    FormatOne(out, v);
  }
  out += ']';
}

template <class A>
void FormatArray(std::string& out, const A& a) {
  out += '[';
  bool first = true;
  for (const auto& v : a) {
    if (!first) out += ' ';
    first = false;
    // For BoolArray the elements are vector<bool> proxy references; casting to the element type
    // gives FormatOne a plain bool.
    FormatOne(out, static_cast<typename A::value_type>(v));
  }
  out += ']';
}

}  // namespace

// A non-empty text wins and is written unchanged; an empty text means the json member is written,
// which is null for a default-built value.
void ObjectValue::Write(JsonWriter& w) const {
  if (!text.empty()) {
    w.Raw(text);
  } else {
    w.Value(json);
  }
}

std::string_view ValueKindName(const ZelkValue& v) {
  // In the variant's order.
  static constexpr std::string_view kNames[] = {
      "null",    "string",   "int",       "float",     "bool",      "object",     "int_map",
      "str_map", "bool_map", "float_map", "int_array", "str_array", "bool_array", "float_array"};
  // Pairs the name table with the variant at compile time, so adding an alternative without adding
  // a name fails to build; index() then always lands inside the table.
  static_assert(std::size(kNames) == std::variant_size_v<ZelkValue>);
  return kNames[v.index()];
}

std::string FormatValue(const ZelkValue& value) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out = "<nil>";
        } else if constexpr (std::is_same_v<T, ObjectValue>) {
          // Uses the same precedence as Write: raw text first, JSON walk only when text is empty.
          if (!v.text.empty()) {
            out = v.text;
          } else {
            FormatJson(out, v.json);
          }
        } else if constexpr (std::is_same_v<T, IntMap> || std::is_same_v<T, StrMap> ||
                             std::is_same_v<T, BoolMap> || std::is_same_v<T, FloatMap>) {
          FormatMap(out, v);
        } else if constexpr (std::is_same_v<T, IntArray> || std::is_same_v<T, StrArray> ||
                             std::is_same_v<T, BoolArray> || std::is_same_v<T, FloatArray>) {
          FormatArray(out, v);
        } else {
          FormatOne(out, v);
        }
      },
      value);
  return out;
}

}  // namespace corvane::zelk
