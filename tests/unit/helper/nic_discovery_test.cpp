#include "pkg/helper/host_helper.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "fake_helper.hpp"
#include "registry_reading.hpp"
#include "reported.hpp"

namespace plumo::pkg::helper {
namespace {

using errors::Result;
using plumo::testing::failures;
using plumo::testing::FakeHelper;
using plumo::testing::reported;

using Nics = std::vector<std::pair<std::string, std::string>>;  // device, mac

std::optional<Nics> parsed(std::string_view output) {
    std::optional<std::vector<Nic>> nics = parse_nic_output(output);
    if (!nics) return std::nullopt;
    Nics out;
    for (const Nic& n : *nics) out.emplace_back(n.device, n.mac);
    return out;
}

TEST(NicOutput, ParsesLinesOfDeviceAndMac) {
    const std::vector<std::pair<std::string, std::optional<Nics>>> cases = {
        {"vnet0 02:00:4c:5e:00:07\n", Nics{{"vnet0", "02:00:4c:5e:00:07"}}},
        {"vnet0 02:00:4c:5e:00:07", Nics{{"vnet0", "02:00:4c:5e:00:07"}}},
        {"vnet0 aa\r\nvnet1 bb\r\n", Nics{{"vnet0", "aa"}, {"vnet1", "bb"}}},
        {"  vnet0 \t\t aa  \nvnet1\tbb\n", Nics{{"vnet0", "aa"}, {"vnet1", "bb"}}},
        {"vnet0\xC2\xA0"
         "aa\n",
         Nics{{"vnet0", "aa"}}},  // NO-BREAK SPACE is white space
        {"", Nics{}},
        {"vnet0 aa\n\n", std::nullopt},                 // trailing blank line
        {"vnet0 aa\n \t\r\nvnet1 bb\n", std::nullopt},  // blank line in between
        {"vnet0 aa\nvnet1 bb extra\nvnet2 cc\n", std::nullopt},
        {"vnet0\n", std::nullopt},
        {"\n", std::nullopt},
    };
    for (const auto& [output, expected] : cases) {
        EXPECT_EQ(parsed(output), expected) << "output: " << ::testing::PrintToString(output);
    }
}

TEST(GetNic, AsksTheHelperAndParsesItsAnswer) {
    FakeHelper helper("tap-web01-0 02:00:4c:5e:00:07\ntap-web01-1 02:00:4c:5e:00:08\n");
    Result<std::vector<Nic>> nics = HostHelper(helper.path().string()).get_nic("i-web01");
    ASSERT_TRUE(nics.ok());
    ASSERT_EQ(nics->size(), 2u);
    EXPECT_EQ((*nics)[1].device, "tap-web01-1");
    EXPECT_EQ((*nics)[1].mac, "02:00:4c:5e:00:08");
    EXPECT_EQ(helper.args(), (std::vector<std::string>{"getNic", "i-web01"}));
}

TEST(GetNic, BadOutputFailsTheWholeVmWithGetDomainNic) {
    FakeHelper helper("tap0 aa\ntap1 bb cc\n");
    double before = failures<errors::kind::GetDomainNic>({{"VM", "i-bad"}}).value_or(0);
    Result<std::vector<Nic>> nics = reported(HostHelper(helper.path().string()).get_nic("i-bad"));
    ASSERT_FALSE(nics.ok());
    const auto* e = nics.error().as<errors::kind::GetDomainNic>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->vm, "i-bad");
    EXPECT_EQ(failures<errors::kind::GetDomainNic>({{"VM", "i-bad"}}).value_or(0), before + 1);
}

TEST(GetNic, HelperFailureIsItsRunCommandError) {
    FakeHelper helper("", 2);
    Result<std::vector<Nic>> nics = reported(HostHelper(helper.path().string()).get_nic("i-web01"));
    ASSERT_FALSE(nics.ok());
    const auto* e = nics.error().as<errors::kind::RunCommand>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cmd, helper.path().string() + " getNic 'i-web01'");
    EXPECT_EQ(failures<errors::kind::GetDomainNic>({{"VM", "i-web01"}}), std::nullopt);
}

TEST(GetNic, HostileNamesReachTheHelperAsOneLiteralArgument) {
    FakeHelper helper("");
    const std::string marker = (helper.dir() / "pwned").string();
    const std::vector<std::string> names = {
        "i-a b",
        "i-'; touch " + marker + "; '",
        "i-\"; touch " + marker + "; \"",
        "i-$(touch " + marker + ")",
        "i-`touch " + marker + "`",
        "i-x\ntouch " + marker,
        "-i --help",
        "i-$HOME * ? [a] ~ \\ | & ; < > #",
        "i-caf\xC3\xA9",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(HostHelper(helper.path().string()).get_nic(name).ok());
        EXPECT_EQ(helper.args(), (std::vector<std::string>{"getNic", name}));
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace plumo::pkg::helper
