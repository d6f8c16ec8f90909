#pragma once

#include <memory>

namespace plumo::util {

// Releases a C library's object with that library's own function (`SSL_CTX_free`, say).
template <auto Free>
struct FreedBy {
    template <typename T>
    void operator()(T* handle) const {
        Free(handle);
    }
};

// Owns one object of a C library, released with `Free` when the owner goes.
template <typename T, auto Free>
using CHandle = std::unique_ptr<T, FreedBy<Free>>;

}  // namespace plumo::util
