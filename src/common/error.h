#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vlbodvar::common {

// An error value. A default-constructed Error means "no error"; an Error built from a text is a
// failure. Wrapping keeps the cause reachable while the text reads "context: cause"; joining
// puts several failures into one whose text is their texts separated by line feeds.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  // A failure whose text is `message`, ": " and the cause's text. A nil cause gives `message`.
  static Error Wrap(std::string message, const Error& cause);
  // One failure holding every non-nil error given; nil when none is.
  static Error Join(const std::vector<Error>& errors);

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }

  // The full text; empty for no error.
  const std::string& Message() const;
  // The wrapped cause; nil when there is none.
  Error Cause() const;
  // The errors held by a joined error (empty otherwise).
  std::vector<Error> Joined() const;
  // True when this error, or any error it wraps or joins, is the very same failure as `target`
  // (sentinel errors are compared by identity, not by text).
  bool Is(const Error& target) const;

  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    std::vector<std::shared_ptr<const Impl>> joined;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  static bool Contains(const std::shared_ptr<const Impl>& haystack, const Impl* needle);

  std::shared_ptr<const Impl> impl_;
};

// Formats a failure text with fmt syntax: Errorf("cannot open {}", path).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Formats a context text and wraps `cause` under it ("context: cause").
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

}  // namespace vlbodvar::common

template <>
struct fmt::formatter<vlbodvar::common::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const vlbodvar::common::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.Message(), ctx);
  }
};
