#pragma once

#include <utility>
#include <variant>

#include "errors/error.hpp"

namespace plumo::pkg::libvirt {

// A value or the Error that was raised (already logged and counted) instead of it.
template <typename T>
class Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(errors::Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const errors::Error& error() const { return std::get<1>(v_); }
    errors::Error&& take_error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, errors::Error> v_;
};

}  // namespace plumo::pkg::libvirt
