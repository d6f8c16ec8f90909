#include "collector/libvirt/helper_answers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace plumo::collector::libvirt {
namespace {

using namespace std::chrono_literals;
using pkg::libvirt::DomainIdentity;
using Time = AnswerClock::time_point;

DomainIdentity identity(unsigned char tag, int id) {
    DomainIdentity identity;
    identity.uuid.fill(0x5a);
    identity.uuid[15] = tag;
    identity.id = id;
    return identity;
}

const Sighting WEB{identity(1, 7), {"vnet0", "vnet1"}};
const Time START = Time(1000h);

// While libvirt shows the domain (UUID and id) with the interfaces it showed, the answer holds;
// any change, or nothing seen at all, asks again.
TEST(HelperAnswers, AnAnswerHoldsOnlyForWhatLibvirtShowedWhenItWasGiven) {
    HelperAnswers<std::string> answers;
    answers.remember("i-web", WEB, "vnet0 02:00:00:00:00:01", START, 60);
    const Time deadline = answer_deadline(WEB.identity, START, 60);
    ASSERT_NE(answers.reusable("i-web", WEB, deadline - 1ms), nullptr);
    EXPECT_EQ(*answers.reusable("i-web", WEB, deadline - 1ms), "vnet0 02:00:00:00:00:01");
    EXPECT_EQ(answers.reusable("i-web", WEB, deadline), nullptr);

    struct Case {
        const char* what;
        std::optional<Sighting> seen;
    };
    const std::vector<Case> changed = {
        {"a new id: destroyed and started again", Sighting{identity(1, 8), WEB.devices}},
        {"a new UUID: another domain of that name", Sighting{identity(2, 7), WEB.devices}},
        {"a NIC added", Sighting{WEB.identity, {"vnet0", "vnet1", "vnet2"}}},
        {"a NIC removed", Sighting{WEB.identity, {"vnet0"}}},
        {"the NICs in another order", Sighting{WEB.identity, {"vnet1", "vnet0"}}},
        {"libvirt could not be asked", std::nullopt},
    };
    for (const Case& c : changed) {
        EXPECT_EQ(answers.reusable("i-web", c.seen, START), nullptr) << c.what;
    }
    EXPECT_EQ(answers.reusable("i-other", WEB, START), nullptr);

    // Nothing to hold an answer to, or no period: not kept, and what was kept goes.
    answers.remember("i-web", std::nullopt, "x", START, 60);
    EXPECT_EQ(answers.reusable("i-web", WEB, START), nullptr);
    answers.remember("i-web", WEB, "x", START, 0);
    EXPECT_EQ(answers.reusable("i-web", WEB, START), nullptr);
    EXPECT_EQ(answers.size(), 0u);

    answers.remember("i-web", WEB, "x", START, 60);
    ASSERT_NE(answers.reusable("i-web", WEB, START), nullptr);
    answers.forget("i-web");
    EXPECT_EQ(answers.reusable("i-web", WEB, START), nullptr);

    answers.remember("i-a", WEB, "a", START, 60);
    answers.remember("i-b", WEB, "b", START, 60);
    answers.keep_only(std::vector<std::string_view>{"i-b", "i-c"});
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_NE(answers.reusable("i-b", WEB, START), nullptr);
}

// A VM's answers run out at moments of its own: the first one within a period, and from then
// on one answer per period; never later than a period after it was asked, also for a period
// that the clock could not add.
TEST(HelperAnswers, AnAnswerLastsAtMostAPeriodAndWhenRefreshedAWholeOne) {
    for (unsigned char tag = 0; tag < 50; ++tag) {
        const DomainIdentity vm = identity(tag, 3);
        const Time asked = START + std::chrono::milliseconds(tag * 977);
        const Time first = answer_deadline(vm, asked, 60);
        EXPECT_GT(first, asked);
        EXPECT_LE(first - asked, 60s);
        // Refreshed at the first pass (3 s ticks) after it ran out.
        const Time again = first + std::chrono::milliseconds(tag * 53 % 3000);
        EXPECT_EQ(answer_deadline(vm, again, 60), first + 60s);
    }
    const Time asked = START + 123ms;
    EXPECT_EQ(answer_deadline(WEB.identity, asked, 0), asked);
    const auto forever = answer_deadline(WEB.identity, asked, UINT64_MAX) - asked;
    EXPECT_GT(forever, 0s);
    EXPECT_LE(forever, 24h * 3650);
}

// Many VMs first asked at one pass (a start) are not all asked again at one later pass: from
// the first refresh on, each pass asks for about its share of them.
TEST(HelperAnswers, VmsAskedTogetherAreRefreshedAFewAtEveryPass) {
    const size_t vms = 240;
    const auto tick = 3s;
    HelperAnswers<int> answers;
    std::vector<Sighting> seen;
    for (size_t i = 0; i < vms; ++i) {
        DomainIdentity vm;
        for (size_t b = 0; b < vm.uuid.size(); ++b)
            vm.uuid[b] = static_cast<unsigned char>((i * 37 + b * 11) ^ (i >> 3));
        vm.id = static_cast<int>(i);
        seen.push_back({vm, {"vnet" + std::to_string(i)}});
    }
    std::map<int, size_t> asked_at_pass;
    for (int pass = 0; pass < 200; ++pass) {
        const Time now = START + pass * tick + std::chrono::milliseconds(pass % 7);
        for (size_t i = 0; i < vms; ++i) {
            const std::string name = "i-" + std::to_string(i);
            if (answers.reusable(name, seen[i], now)) continue;
            ++asked_at_pass[pass];
            answers.remember(name, seen[i], 0, now, 60);
        }
    }
    EXPECT_EQ(asked_at_pass[0], vms);
    // A share is 240 VMs / 20 passes a period = 12.
    size_t most = 0, total = 0;
    for (const auto& [pass, asked] : asked_at_pass) {
        if (pass == 0) continue;
        most = std::max(most, asked);
        if (pass >= 20 && pass < 180) total += asked;
    }
    EXPECT_LE(most, 24u);
    // Once a period each, and no more (a pass that comes a moment early costs a tick).
    EXPECT_GE(total, vms * 8 * 20 / 21);
    EXPECT_LE(total, vms * 8);
}

}  // namespace
}  // namespace plumo::collector::libvirt
