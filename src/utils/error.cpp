/*
 * Builds wrapped errors whose text joins prefix and cause, and matches a text against each link's
 * own text down the chain.
 */
#include "utils/error.hpp"

namespace corvane {

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e;
  e.own_ = std::string(prefix);
  e.text_ = e.own_ + cause.text_;
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(std::string_view text) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // An unwrapped link matches on its full text; a wrapped one matches only on its prefix.
    if (e->cause_ == nullptr ? e->text_ == text : e->own_ == text) return true;
  }
  return false;
}

}  // namespace corvane
