#include "client/topic_check.hpp"

#include <fmt/format.h>

namespace corvane::client {

namespace {
constexpr size_t kMaxTopicLen = 65535;
}

Status CheckTopicFilter(std::string_view filter) {
  if (filter.empty() || filter.size() > kMaxTopicLen || filter.find('\0') != filter.npos)
    return Fail(fmt::format("invalid topic filter \"{}\"", filter));
  size_t start = 0;
  while (true) {
    size_t end = filter.find('/', start);
    std::string_view level = filter.substr(start, end == filter.npos ? filter.npos : end - start);
    bool last = end == filter.npos;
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
  if (topic.empty() || topic.size() > kMaxTopicLen ||
      topic.find_first_of(std::string_view("#+\0", 3)) != topic.npos)
    return Fail(fmt::format("invalid topic \"{}\"", topic));
  return {};
}

}  // namespace corvane::client
