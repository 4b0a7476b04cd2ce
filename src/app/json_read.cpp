/*
 * Finds a key in a JSON object: the exact key first, otherwise the first key equal to it ignoring
 * case, in the object's iteration order. Returns null when nothing matches or the value is not an
 * object.
 */
#include "app/json_read.hpp"

#include <strings.h>

namespace corvane::app::jsonread {

const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &*i;
  }
  return nullptr;
}

}  // namespace corvane::app::jsonread
