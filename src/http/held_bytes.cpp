#include "http/held_bytes.hpp"

#include "http/limits.hpp"

namespace plumo::http {

HeldBytes& HeldBytes::total() {
    static HeldBytes total(MAX_HELD_IN_TOTAL);
    return total;
}

}  // namespace plumo::http
