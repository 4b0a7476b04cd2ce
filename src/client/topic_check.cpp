/*
 * Checks MQTT subscription filters and publish topic names before they reach the broker. Each
 * returns an empty Status on success, or a Fail that quotes the offending string. Filters are
 * walked level by level between slashes, and topic names are scanned once, character by character.
 */
#include "client/topic_check.hpp"

#include <fmt/format.h>

namespace corvane::client {

namespace {
// This is the MQTT limit on the length of a topic, in bytes.
constexpr size_t kMaxTopicLen = 65535;
}

Status CheckTopicFilter(std::string_view filter) {
  if (filter.empty() || filter.size() > kMaxTopicLen || filter.find('\0') != filter.npos)
    return Fail(fmt::format("invalid topic filter \"{}\"", filter));
  size_t start = 0;
  while (true) {
    // A trailing slash yields a last, empty level, and that passes: "a/" gives the levels "a" and
    // "".
    size_t end = filter.find('/', start);
    std::string_view level = filter.substr(start, end == filter.npos ? filter.npos : end - start);
    bool last = end == filter.npos;
    // "#" must be the whole level and the last one: "a/#" passes, while "a/#/b" and "a#" fail.
    if (level.find('#') != level.npos && (level != "#" || !last))
      return Fail(fmt::format("invalid topic filter \"{}\"", filter));
    if (level.find('+') != level.npos && level != "+")
      return Fail(fmt::format("invalid topic filter \"{}\"", filter));
    if (last) break;
    start = end + 1;
  }
  return {};
}

Status CheckTopicName(std::string_view topic) {
  // Runs for every forwarded message: one pass, no per-character search of a set.
  bool bad = topic.empty() || topic.size() > kMaxTopicLen;
  for (char c : topic) bad |= c == '#' || c == '+' || c == '\0';
  if (bad) return Fail(fmt::format("invalid topic \"{}\"", topic));
  return {};
}

}  // namespace corvane::client
