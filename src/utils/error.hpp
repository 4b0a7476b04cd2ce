#pragma once
// Errors are values: a short text and an optional cause for wrapped errors ("outer: cause").
// Thread-safety: immutable after construction; copies share the cause chain.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // Wraps `cause`: the text becomes prefix + cause text, as "subscription error: %w" does.
  static Error Wrap(std::string_view prefix, const Error& cause);

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or one it wraps has exactly `text` as its own text.
  bool Is(std::string_view text) const;
  // True when the full text contains `part`.
  bool Contains(std::string_view part) const { return text_.find(part) != std::string::npos; }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string own_;  // the outer text alone, for wrapped errors
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
// An operation that returns nothing on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
