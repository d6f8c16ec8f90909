#include "http/accept_encoding.hpp"

#include <gtest/gtest.h>

namespace plumo::http {
namespace {

TEST(AcceptEncoding, AdmitsGzipOnlyWhenWeightedAboveZeroAndNotBelowIdentity) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},  // no field: no coding asked for
        {"gzip", true},
        {"x-gzip", true},
        {"GZip", true},
        {"deflate, gzip", true},
        {"gzip, deflate, br", true},
        {"deflate, br", false},
        {"identity", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.001", true},
        {"gzip;Q=1.0", true},
        {"gzip;q=0.5", true},  // identity is acceptable but carries no weight
        {"gzip;q=0.5, identity", false},
        {"gzip;q=0.5, identity;q=0.5", true},
        {"identity;q=0, gzip;q=0.1", true},
        {"*", true},
        {"*;q=0", false},
        {"*;q=0.3, gzip", true},
        {"gzip;q=0, *", false},
        {"*, gzip;q=0", false},
        {"*, identity;q=0.9", true},
        {"*;q=0.5, identity", false},
        {" \tgzip \t; q=0.8 ", true},
        {",,gzip,", true},
        {"gzip;level=9", true},   // unknown parameters are left alone
        {"gzip;q=1.001", false},  // malformed weights drop the element
        {"gzip;q=2", false},
        {"gzip;q=0.0001", false},
        {"gzip;q=", false},
        {"gzip;q=abc", false},
        {"gzip;q=0.5, gzip;q=0", true},  // listed twice: the higher weight counts
        {"gzipx", false},
        {"x-gzip2", false},
        {"compress;q=0.5, gzip;q=1.0", true},
    };
    for (const auto& [header, expected] : cases) {
        EXPECT_EQ(admits_gzip(header), expected) << '"' << header << '"';
    }
}

}  // namespace
}  // namespace plumo::http
