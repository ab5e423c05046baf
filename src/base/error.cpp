#include "base/error.h"

#include <cctype>
#include <cstring>

namespace quillmar::base {

namespace {

const ErrorKind* kind_of_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return &errc::not_found;
    case EEXIST:
    case ENOTEMPTY:
      return &errc::exists;
    case EACCES:
    case EPERM:
      return &errc::permission;
    case ETIMEDOUT:
      return &errc::deadline;
    case EINVAL:
      return &errc::invalid;
    case ENOTSUP:
      return &errc::unsupported;
    default:
      return nullptr;
  }
}

}  // namespace

std::string errno_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer to the text (maybe not buf).
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // Go prints errno texts starting in lower case ("no such file or directory"); keep acronyms.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error::Error(const ErrorKind& kind, std::string message, Error cause)
    : message_(std::move(message)),
      kind_(&kind),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::from_errno(int errnum) {
  Error e(errno_text(errnum));
  e.errno_ = errnum;
  e.kind_ = kind_of_errno(errnum);
  return e;
}

Error Error::os(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  Error reason = from_errno(errnum);
  text += reason.message();
  Error e(std::move(text), std::move(reason));
  e.kind_ = kind_of_errno(errnum);
  return e;
}

int Error::errnum() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

Error Error::with_kind(const ErrorKind& kind) const& {
  Error e = *this;
  e.kind_ = &kind;
  return e;
}

Error Error::with_kind(const ErrorKind& kind) && {
  kind_ = &kind;
  return std::move(*this);
}

Error wrap(std::string_view context, Error err) {
  std::string text(context);
  text += ": ";
  text += err.message();
  return Error(std::move(text), std::move(err));
}

bool is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

bool is_errno(const Error& err, int errnum) {
  return errnum != 0 && err.errnum() == errnum;
}

}  // namespace quillmar::base
