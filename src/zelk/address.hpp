#pragma once
// A local-bus topic in parsed form: an optional bare first level (the global prefix) followed
// by key:value levels such as "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:1_1".
// Thread-safety: plain value.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvane::zelk {

struct Address {
  std::string GlobalPrefix;
  std::string PayloadType;      // "pt": "j1" or "j1c1"
  std::string MsgType;          // "mt"
  std::string ResourceType;     // "rt"
  std::string ResourceName;     // "rn"
  std::string ResourceAddress;  // "ad" before any "sv"
  std::string ServiceName;      // "sv"
  std::string ServiceAddress;   // "ad" after "sv"

  // The topic text. Fills an empty PayloadType with "j1" in the record itself first.
  std::string Serialize();

  friend bool operator==(const Address&, const Address&) = default;
};

// Fails with "Incorrectly formatted address" when a level (other than a bare first one) does
// not hold exactly one ":".
Result<Address> NewAddressFromString(std::string_view topic);

}  // namespace corvane::zelk
