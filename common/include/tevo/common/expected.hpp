// A small value-or-error type: every library boundary returns one of these
// instead of throwing.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tevo {

// The error half of an Expected is wrapped so that a constructor can tell it from a value even
// when T and E are the same type.
template <class E>
struct Unexpected {
    E error;
};

// The argument's type is decayed, so unexpected("text") makes an Unexpected<const char*>, which
// the converting constructor then turns into the E of the Expected.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

// The variant holds the value at index 0 and the error at index 1, and every access goes by index,
// so Expected<std::string> works with E also std::string.
template <class T, class E = std::string>
class [[nodiscard]] Expected {
public:
    // Default construction gives a default-constructed value, not an error.
    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
    requires std::is_constructible_v<E, U&&> Expected(Unexpected<U> u)
        : v_(std::in_place_index<1>, E(std::move(u.error))) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Only asserts in debug builds; with NDEBUG, std::get on the wrong alternative throws
    // std::bad_variant_access.
    T& value() & {
        assert(has_value());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(v_);
    }
    // Moves the value out of an rvalue, as in std::move(r).value().
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & {
        assert(!has_value());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!has_value());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(v_));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    // A default-constructed void Expected is success, so return {} reports success.
    Expected() = default;
    template <class U>
    requires std::is_constructible_v<E, U&&> Expected(Unexpected<U> u) : err_(E(std::move(u.error))), ok_(false) {}

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    void value() const { assert(ok_); }

    E& error() & {
        assert(!ok_);
        return err_;
    }
    const E& error() const& {
        assert(!ok_);
        return err_;
    }
    E&& error() && {
        assert(!ok_);
        return std::move(err_);
    }

private:
    E err_{};
    bool ok_ = true;
};

// Status of an operation that only fails with a text.
using Status = Expected<void, std::string>;

}  // namespace tevo
