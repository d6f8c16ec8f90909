#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/base64.hpp"

namespace plumo::util {
namespace {

TEST(Base64Decode, TakesThePaddedStandardAlphabetOnly) {
    EXPECT_EQ(base64_decode(""), "");
    EXPECT_EQ(base64_decode("Zg=="), "f");
    EXPECT_EQ(base64_decode("Zm8="), "fo");
    EXPECT_EQ(base64_decode("Zm9v"), "foo");
    EXPECT_EQ(base64_decode("+/+/"), "\xfb\xff\xbf");
    EXPECT_EQ(base64_decode("AAA="), std::string(2, '\0'));
    for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zm9v", "Zm=v", "Zm9v\n",
                            " Zm9v", "Zm-_", "Zm9v===="}) {
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace plumo::util
