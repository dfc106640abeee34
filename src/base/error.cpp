/*
 * Failures form a chain through their cause pointers: wrapping adds a new front, and the searches
 * walk from there inwards.
 */
#include "base/error.h"

namespace base {

Error Error::wrap(std::string_view format, Error cause, ErrorKind kind) {
  std::string text;
  const std::size_t at = format.find("%w");
  if (at == std::string_view::npos) {
    text.append(format).append(": ").append(cause.message());
  } else {
    // "read %w!" with the cause "gone" gives "read gone!"; a later "%w" stays as text.
    text.append(format.substr(0, at)).append(cause.message()).append(format.substr(at + 2));
  }
  Error wrapped(std::move(text), kind);
  // Moved only here, after the text has been built from its message.
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

const Error* Error::find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

bool Error::is(ErrorKind kind) const { return find(kind) != nullptr; }

const Error& Error::innermost() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

}  // namespace base
