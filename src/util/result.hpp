#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace plumo::util {

// A value, or the error met instead of it.
template <typename T, typename E>
class Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    const E& error() const { return std::get<1>(v_); }
    E&& take_error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, E> v_;
};

// Success that carries nothing, or the error.
template <typename E>
class Result<void, E> {
  public:
    Result() = default;
    Result(E error) : error_(std::in_place, std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const E& error() const { return *error_; }
    E&& take_error() && { return *std::move(error_); }

  private:
    std::optional<E> error_;
};

}  // namespace plumo::util
