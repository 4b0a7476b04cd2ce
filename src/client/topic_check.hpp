#pragma once
// MQTT topic syntax checks made before anything goes to the broker: the broker closes the
// connection on a malformed filter or topic, which would cost every other subscription.
// Thread-safety: pure functions.

#include <string_view>

#include "utils/error.hpp"

namespace corvane::client {

// A subscription filter: not empty, "#" only as the whole last level, "+" only as a whole level,
// no NUL, at most 65535 bytes.
Status CheckTopicFilter(std::string_view filter);
// A topic to publish to: not empty, no wildcard, no NUL, at most 65535 bytes.
Status CheckTopicName(std::string_view topic);

}  // namespace corvane::client
