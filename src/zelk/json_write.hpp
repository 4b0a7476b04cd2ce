#pragma once
// The project's one JSON writer: compact, keys in the order written, map keys sorted when
// written from nlohmann::json, "<" ">" "&" U+2028 U+2029 escaped, invalid UTF-8 replaced by
// \ufffd, floats in the shortest round-trip form (exponent only below 1e-6 or from 1e21 on).
// Thread-safety: a JsonWriter belongs to one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"

namespace corvane::zelk {

// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a number; returns false (and appends nothing) for NaN and infinities.
bool AppendJsonFloat(std::string& out, double v);

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Float(double v);  // NaN/Inf mark the writer failed
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Splices text that is already valid JSON.
  JsonWriter& Raw(std::string_view json);
  // Any nlohmann value (objects of nlohmann::json come out with sorted keys).
  JsonWriter& Value(const nlohmann::json& v);
  JsonWriter& Value(const nlohmann::ordered_json& v);

  // Shortcuts for a key followed by its value.
  JsonWriter& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const std::string& v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, bool v) { return Key(k).Bool(v); }
  JsonWriter& Field(std::string_view k, int v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, long v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, long long v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, unsigned v) { return Key(k).Uint(v); }
  JsonWriter& Field(std::string_view k, unsigned long v) { return Key(k).Uint(v); }
  JsonWriter& Field(std::string_view k, unsigned long long v) { return Key(k).Uint(v); }
  JsonWriter& Field(std::string_view k, double v) { return Key(k).Float(v); }

  bool ok() const { return error_.empty(); }
  const std::string& str() const { return out_; }
  // The text, or the encoding error ("json: unsupported value: NaN").
  Result<std::string> Finish() &&;
  void Clear() {
    out_.clear();
    first_.clear();
    afterKey_ = false;
    error_.clear();
  }

 private:
  void Separate();
  template <class J>
  void WriteValue(const J& v);

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
  std::string error_;
};

Result<std::string> ToJson(const nlohmann::json& v);
Result<std::string> ToJson(const nlohmann::ordered_json& v);

}  // namespace corvane::zelk
