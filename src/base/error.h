#pragma once
// Error values. Every fallible operation returns Result<T>; nothing throws across modules.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tarn {

// What kind of failure an error is, for the few places where code must tell failures apart;
// most errors are only reported and stay of no particular kind.
enum class ErrorKind {
    none,
    replyTooLarge,  // a firewall reply longer than the client takes
};

// One error: its full message text, an optional wrapped cause that stays reachable, for a
// firewall reply of 400 or more its HTTP status (0 otherwise), and its kind.
struct [[nodiscard]] Error {
    std::string msg;
    std::shared_ptr<const Error> cause;
    int status = 0;
    ErrorKind kind = ErrorKind::none;

    const std::string& message() const { return msg; }
};

// A value or an error. The class is [[nodiscard]], so a call whose error is ignored draws a
// compiler warning; everything else is std::expected's own interface.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    Result() = default;
    Result(const Base& b) : Base(b) {}
    Result(Base&& b) : Base(std::move(b)) {}
};

// A fresh error with the given message and no cause.
Error makeError(std::string msg, ErrorKind kind = ErrorKind::none);

// The "prefix%w" form: the message is prefix followed by the cause's message, and the
// cause stays reachable through `cause`.
Error wrapError(std::string prefix, Error cause);

// An error of a firewall reply: message alone, with the HTTP status kept beside it.
Error apiError(int status, std::string msg);

// The first error in the chain (the error itself first) that carries an HTTP status, or null.
const Error* findApiError(const Error& e);

// Builds the unexpected side of a Result from an error.
inline std::unexpected<Error> err(Error e) {
    return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> err(std::string msg) {
    return err(makeError(std::move(msg)));
}

}  // namespace tarn

// TRY(expr): evaluates a Result; on error returns that error from the enclosing function,
// otherwise yields the value. TRY_VOID does the same for Result<void>. Both use GNU statement
// expressions, which g++ and clang accept.
#define TRY(expr)                                                             \
    ({                                                                        \
        auto tarn_try_r_ = (expr);                                            \
        if (!tarn_try_r_) return ::tarn::err(std::move(tarn_try_r_.error())); \
        std::move(*tarn_try_r_);                                              \
    })
#define TRY_VOID(expr)                                                        \
    do {                                                                      \
        auto tarn_try_r_ = (expr);                                            \
        if (!tarn_try_r_) return ::tarn::err(std::move(tarn_try_r_.error())); \
    } while (0)
