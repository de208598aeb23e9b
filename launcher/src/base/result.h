// A value or an error. Failures travel as values; nothing is thrown across
// module boundaries.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace talmor {

// Wraps an error so that Result<T, E> can be built from it even when T == E.
template <class E>
struct Err {
    E value;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class Result;

// The error of a failed result, moved out to be returned as the failure of a
// result of another type: `if (!r) return pass_on(r);`.
template <class T, class E>
Err<E> pass_on(Result<T, E>& failed) {
    return Err<E>{std::move(failed).error()};
}

template <class T, class E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
        !std::is_same_v<std::remove_cvref_t<U>, Err<E>>)Result(U&& v)
        : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    requires std::is_constructible_v<E, G&&> Result(Err<G> e)
        : v_(std::in_place_index<1>, std::move(e.value)) {}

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
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & {
        assert(!ok());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
    requires std::is_constructible_v<E, G&&> Result(Err<G> e) : e_(std::move(e.value)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }

    E& error() & {
        assert(!ok());
        return *e_;
    }
    const E& error() const& {
        assert(!ok());
        return *e_;
    }
    E&& error() && {
        assert(!ok());
        return std::move(*e_);
    }

  private:
    std::optional<E> e_;
};

}  // namespace talmor
