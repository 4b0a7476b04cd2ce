#pragma once
// The zelk message: the one JSON message shape of the local bus, how one is built, parsed from
// a payload and written back.
// Thread-safety: a ZelkMessage is a plain value; one handed to several consumers is read-only.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"
#include "zelk/value.hpp"

namespace corvane::zelk {

using Props = StrMap;
using Tags = StrArray;
using StorageStrategy = std::string;

struct Storage {
  StorageStrategy Strategy;  // "strategy", omitted when empty
  std::string SubValue;      // "sub_value", omitted when empty
};

struct ZelkMessage {
  std::string Type;       // "type"
  std::string Service;    // "serv"
  std::string ValueType;  // "val_t"
  ZelkValue Value;        // "val"; absent writes null
  // Raw JSON text of "val" of a parsed "object" message, exactly as in the payload (a string
  // keeps its quotes, so it is always valid JSON). Spliced back in place of "val" on output.
  std::string ValueObj;
  std::optional<zelk::Tags> Tags;        // "tags"; absent writes null
  std::optional<Props> Properties;       // "props"; absent writes null
  std::optional<zelk::Storage> Storage;  // "storage"; omitted when absent
  std::string Version;                   // "ver"
  std::string CorrelationID;             // "corid"
  std::string ResponseToTopic;           // "resp_to", omitted when empty
  std::string Source;                    // "src", omitted when empty
  std::string CreationTime;              // "ctime"
  std::string UID;                       // "uid"
  std::string Topic;                     // "topic", omitted when empty

  // Compact JSON with the keys in the order above; the encoder's error (NaN/Inf) on failure.
  Result<std::string> SerializeToJson() const;

  // The value when it holds exactly that kind, else
  // "wrong value type. expected int64, got a value of type string".
  Result<int64_t> GetIntValue() const;
  Result<std::string> GetStringValue() const;
  Result<StrMap> GetStrMapValue() const;

  // Decodes ValueObj into `target` (anything nlohmann's get_to accepts). An empty ValueObj
  // gives "unexpected end of JSON input".
  template <class T>
  Status GetObjectValue(T& target) const {
    auto j = ParseValueObj();
    if (!j) return std::unexpected(j.error());
    try {
      j->get_to(target);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    return {};
  }

 private:
  Result<nlohmann::json> ParseValueObj() const;
};

// The outcome of parsing a payload. `msg` is empty when parsing stopped early (broken "props",
// "storage", "tags", or a map/array value of the wrong shape). A set `error` with a message
// present still means a failed parse: callers drop the message.
struct ParsedMessage {
  std::optional<ZelkMessage> msg;
  std::optional<Error> error;

  bool ok() const { return msg.has_value() && !error.has_value(); }
};

// A new message: version "1", creation time now (local zone, milliseconds), a fresh v4 UID,
// and the request's UID as correlation id when a request is given.
ZelkMessage NewMessage(std::string_view type, std::string_view service, std::string_view valueType,
                       ZelkValue value, std::optional<Props> props = std::nullopt,
                       std::optional<zelk::Tags> tags = std::nullopt,
                       const ZelkMessage* request = nullptr);
ZelkMessage NewStringMessage(std::string_view type, std::string_view service, std::string value,
                             std::optional<Props> props = std::nullopt,
                             std::optional<zelk::Tags> tags = std::nullopt,
                             const ZelkMessage* request = nullptr);
ZelkMessage NewStrMapMessage(std::string_view type, std::string_view service, StrMap value,
                             std::optional<Props> props = std::nullopt,
                             std::optional<zelk::Tags> tags = std::nullopt,
                             const ZelkMessage* request = nullptr);
ZelkMessage NewObjectMessage(std::string_view type, std::string_view service, ObjectValue value,
                             std::optional<Props> props = std::nullopt,
                             std::optional<zelk::Tags> tags = std::nullopt,
                             const ZelkMessage* request = nullptr);

// Parses an MQTT payload without building a document: only the keys the message needs are
// looked up. Never throws; malformed, truncated or hostile input gives an error.
ParsedMessage NewMessageFromBytes(std::string_view payload);

}  // namespace corvane::zelk
