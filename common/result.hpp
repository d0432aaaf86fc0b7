// Failures are values: a Result<T> holds either a value or a human-readable error text, and with
// it the system's error code when the failure is the system's.
#pragma once

#include <cassert>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace qf {

// The error side of a Result. Kept as a distinct type so that Result<std::string> stays unambiguous.
// Callers that must tell causes apart look at `code`, never at the text.
struct Error {
    std::string text;
    std::error_code code = {};  // none unless the system reported the failure
};

inline Error fail(std::string text) { return Error{std::move(text), {}}; }
inline Error fail(std::string text, std::error_code code) { return Error{std::move(text), code}; }

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const {
        assert(!ok());
        return std::get<1>(v_).text;
    }
    std::error_code error_code() const {
        assert(!ok());
        return std::get<1>(v_).code;
    }
    // Hands the error on to a Result of another type.
    Error take_error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        assert(failed_);
        return error_.text;
    }
    std::error_code error_code() const {
        assert(failed_);
        return error_.code;
    }
    Error take_error() && {
        assert(failed_);
        return std::move(error_);
    }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace qf

// Evaluates a Result expression; on failure returns its error from the enclosing function.
#define QF_TRY_VOID(expr)                                          \
    do {                                                           \
        auto qf_try_result_ = (expr);                              \
        if (!qf_try_result_) return std::move(qf_try_result_).take_error(); \
    } while (0)

#define QF_CONCAT_INNER_(a, b) a##b
#define QF_CONCAT_(a, b) QF_CONCAT_INNER_(a, b)
// QF_TRY(auto x, expr): binds the value of a successful Result, else returns its error.
#define QF_TRY(decl, expr) QF_TRY_IMPL_(decl, expr, QF_CONCAT_(qf_try_tmp_, __LINE__))
#define QF_TRY_IMPL_(decl, expr, tmp)                        \
    auto tmp = (expr);                                       \
    if (!tmp) return std::move(tmp).take_error();            \
    decl = std::move(tmp).value()
