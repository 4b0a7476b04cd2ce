// Topic filters and the route table's filter match: input is "<filter>\0<topic>".
#include <cstdint>
#include <string>
#include <string_view>

#include "client/topic_check.hpp"
#include "fuzz_input.hpp"
#include "utils/host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::fuzz::Require;
  std::string_view in = corvane::fuzz::Text(data, size);
  size_t cut = in.find('\0');
  std::string_view filter = in.substr(0, cut);
  std::string_view topic = cut == in.npos ? in : in.substr(cut + 1);

  bool filterOk = corvane::client::CheckTopicFilter(filter).has_value();
  bool matched = corvane::RouteIncludesTopic(filter, topic);
  if (filterOk && filter.find_first_of("+#") == filter.npos) Require(matched == (filter == topic));

  if (corvane::client::CheckTopicName(topic)) {
    // A publishable topic is a valid filter that matches itself, and "#" matches everything.
    Require(corvane::client::CheckTopicFilter(topic).has_value());
    Require(corvane::RouteIncludesTopic(topic, topic));
    Require(corvane::RouteIncludesTopic("#", topic));
    // Every level replaced by "+" still matches.
    std::string plus = "+";
    for (char c : topic)
      if (c == '/') plus += "/+";
    Require(corvane::RouteIncludesTopic(plus, topic));
  }
  return 0;
}
