#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hollowmark::platform {

// An error value: a message text (what clients see), an optional wrapped cause
// and an identity. Named errors (ErrUserNotFound, ...) are constants; copies
// share the identity, so errors::Is finds them also behind wrapping.
// Immutable and cheap to copy; safe to share between threads.
class Error {
 public:
  explicit Error(std::string message, std::string code = {});

  // An error whose text is `message` and whose cause is `cause`; Is() sees
  // through it to the cause's identity. `code` as for the constructor.
  static Error Wrap(std::string message, const Error& cause, std::string code = {});

  const std::string& Message() const { return node_->message; }
  // A machine-readable code carried by the error or its nearest cause that has
  // one (the SQLSTATE of a database error); empty when none.
  std::string_view Code() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or any of its causes has target's identity.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::string code;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected<Error>(err); }

namespace errors {
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
}  // namespace errors

}  // namespace hollowmark::platform

#define HM_CONCAT_INNER(a, b) a##b
#define HM_CONCAT(a, b) HM_CONCAT_INNER(a, b)

// Returns the error of a failed Result<...> expression from the enclosing function.
#define HM_RETURN_IF_ERROR(expr)                                         \
  do {                                                                   \
    auto&& hm_r_ = (expr);                                               \
    if (!hm_r_) return std::unexpected<::hollowmark::platform::Error>(   \
        std::move(hm_r_).error());                                       \
  } while (0)

// `HM_ASSIGN_OR_RETURN(auto x, Call());` binds the value or returns the error.
#define HM_ASSIGN_OR_RETURN(lhs, expr) \
  HM_ASSIGN_OR_RETURN_IMPL(HM_CONCAT(hm_r_, __LINE__), lhs, expr)
#define HM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                                            \
  auto tmp = (expr);                                                                        \
  if (!tmp) return std::unexpected<::hollowmark::platform::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)
