// Errors as values: Error, Result<T>, wrap and is.
//
// An Error carries its full message text, an optional kind (a base kind such as not_found, or a
// package's own sentinel), the errno where the failure came from the OS, and the error it wraps.
// wrap("context", err) reads "context: <err>" and keeps err reachable for is().
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmar::base {

// A kind of error. Each kind is one object with static storage; kinds compare by identity, so a
// package declares its sentinels as `inline const base::ErrorKind ErrRejected{"rejected"};`.
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

namespace errc {
inline const ErrorKind not_found{"not found"};
inline const ErrorKind exists{"exists"};
inline const ErrorKind permission{"permission denied"};
inline const ErrorKind canceled{"canceled"};
inline const ErrorKind deadline{"deadline exceeded"};
inline const ErrorKind invalid{"invalid argument"};
inline const ErrorKind rejected{"rejected"};
inline const ErrorKind unsupported{"unsupported"};
inline const ErrorKind io{"i/o"};
}  // namespace errc

class [[nodiscard]] Error {
 public:
  // A plain error with this text.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error with this text that wraps cause (the text normally contains cause's text, as with
  // Go's %w). The kind and errno of the cause stay reachable through is() and errnum().
  Error(std::string message, Error cause);

  // An error of a kind: Error(errc::invalid, "bad thing").
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}
  Error(const ErrorKind& kind, std::string message, Error cause);

  // The OS error of op on path, as Go prints *PathError: "open /x: no such file or directory".
  // An empty path gives "op: reason". The kind follows from the errno (ENOENT → not_found, …).
  static Error os(std::string_view op, std::string_view path, int errnum);
  // The bare OS reason, as Go prints syscall.Errno: "no such file or directory".
  static Error from_errno(int errnum);

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  // The kind of this error itself (nullptr when it has none); see is() for the whole chain.
  const ErrorKind* kind() const { return kind_; }
  // The first errno in the chain, 0 when there is none.
  int errnum() const;
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // A copy with the kind set; errors built by a package keep its sentinel this way.
  Error with_kind(const ErrorKind& kind) const&;
  Error with_kind(const ErrorKind& kind) &&;

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// "context: <err>", wrapping err.
Error wrap(std::string_view context, Error err);
// True when err or any error it wraps has this kind.
bool is(const Error& err, const ErrorKind& kind);
// True when err or any error it wraps carries this errno.
bool is_errno(const Error& err, int errnum);

// The Go text of an errno ("no such file or directory", "file exists", …).
std::string errno_text(int errnum);

// Result<T>: a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::remove_cvref_t<U>, Result> &&
                                              !std::is_same_v<std::remove_cvref_t<U>, Error>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error err) : err_(std::move(err)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

// Partial<T>: a value and an error together, for answers that carry both (a program's output
// beside its failure, a job's partial answer beside its error). The value is meaningful either
// way; ok() when there is no error.
template <class T>
struct [[nodiscard]] Partial {
  using value_type = T;

  T value{};
  std::optional<Error> error{};

  Partial() = default;
  Partial(T v) : value(std::move(v)) {}
  Partial(Error e) : error(std::move(e)) {}
  Partial(T v, Error e) : value(std::move(v)), error(std::move(e)) {}
  Partial(T v, std::optional<Error> e) : value(std::move(v)), error(std::move(e)) {}
  // A value beside the outcome of the step that made it.
  Partial(T v, Result<void> r) : value(std::move(v)) {
    if (!r.ok()) error = std::move(r).error();
  }
  // The value of a Result, or a default value with its error.
  template <class R, std::enable_if_t<std::is_same_v<std::remove_cvref_t<R>, Result<T>>, int> = 0>
  Partial(R&& r) {
    if (r.ok()) {
      value = std::forward<R>(r).value();
    } else {
      error = std::forward<R>(r).error();
    }
  }

  bool ok() const { return !error.has_value(); }
  explicit operator bool() const { return ok(); }
};

// Success for Result<void>.
inline Result<void> ok() {
  return {};
}

}  // namespace quillmar::base

// QM_TRY(expr): evaluates a Result<T>; on error returns the error from the enclosing function,
// otherwise yields the value (a GNU statement expression, supported by g++ and clang).
#define QM_TRY(expr)                                          \
  ({                                                          \
    auto&& qm_try_r_ = (expr);                                \
    if (!qm_try_r_.ok()) return std::move(qm_try_r_).error(); \
    std::move(qm_try_r_).value();                             \
  })

// QM_CHECK(expr): evaluates a Result<void> (or any Result) and returns its error when it failed.
#define QM_CHECK(expr)                                                                         \
  do {                                                                                         \
    if (auto&& qm_check_r_ = (expr); !qm_check_r_.ok()) return std::move(qm_check_r_).error(); \
  } while (0)
