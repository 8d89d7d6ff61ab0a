/*
 * Implements Error as a shared, immutable Impl node: Wrap links the new node to its cause and Join
 * links it to each non-nil part, so errors form a tree whose nodes are shared among all the errors
 * that hold them. Is walks that tree by pointer identity through Contains, which is why a sentinel
 * still matches when wrapped or joined several levels down.
 */
#include "common/error.h"

namespace vlbodvar::common {

Error::Error(std::string message)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), nullptr, {}})) {}

Error Error::Wrap(std::string message, const Error& cause) {
  // Wrapping a nil cause gives a plain failure with no cause, so Cause() of the result is nil.
  if (!cause) return Error(std::move(message));
  std::string text = std::move(message);
  text += ": ";
  text += cause.Message();
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.impl_, {}}));
}

Error Error::Join(const std::vector<Error>& errors) {
  Impl impl;
  for (const Error& error : errors) {
    if (!error) continue;
    // A line feed goes only between parts: joining "a", nil and "b" gives "a\nb", since nil
    // entries are skipped and add no blank line.
    if (!impl.joined.empty()) impl.text += '\n';
    impl.text += error.Message();
    impl.joined.push_back(error.impl_);
  }
  // An empty list, or one holding only nil errors, joins to nil.
  if (impl.joined.empty()) return Error();
  return Error(std::make_shared<const Impl>(std::move(impl)));
}

const std::string& Error::Message() const {
  // A static empty string lets a reference be returned even for a nil error.
  static const std::string kEmpty;
  return impl_ ? impl_->text : kEmpty;
}

Error Error::Cause() const {
  return impl_ ? Error(impl_->cause) : Error();
}

std::vector<Error> Error::Joined() const {
  std::vector<Error> out;
  if (impl_) {
    for (const auto& part : impl_->joined) out.push_back(Error(part));
  }
  return out;
}

// Depth-first search through the wrapped cause, then each joined part, comparing node addresses
// and never texts.
bool Error::Contains(const std::shared_ptr<const Impl>& haystack, const Impl* needle) {
  if (!haystack) return false;
  if (haystack.get() == needle) return true;
  if (Contains(haystack->cause, needle)) return true;
  for (const auto& part : haystack->joined) {
    if (Contains(part, needle)) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const {
  // A nil target matches only a nil error, because Contains never finds a null needle in a
  // non-null tree.
  if (!target) return !impl_;
  return Contains(impl_, target.impl_.get());
}

}  // namespace vlbodvar::common
