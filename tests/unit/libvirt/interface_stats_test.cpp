#include "pkg/libvirt/interface_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "test_driver.hpp"

namespace plumo::pkg::libvirt {
namespace {

virTypedParameter field(const char* name, int type) {
    virTypedParameter p{};
    std::strncpy(p.field, name, VIR_TYPED_PARAM_FIELD_LENGTH - 1);
    p.type = type;
    return p;
}
virTypedParameter text(const char* name, const char* value) {
    virTypedParameter p = field(name, VIR_TYPED_PARAM_STRING);
    p.value.s = const_cast<char*>(value);
    return p;
}
virTypedParameter number(const char* name, unsigned long long value) {
    virTypedParameter p = field(name, VIR_TYPED_PARAM_ULLONG);
    p.value.ul = value;
    return p;
}

std::vector<virTypedParameter> counters(const std::string& index, unsigned long long base) {
    std::vector<virTypedParameter> params;
    const char* names[] = {"rx.bytes", "rx.pkts", "rx.errs", "rx.drop",
                           "tx.bytes", "tx.pkts", "tx.errs", "tx.drop"};
    for (unsigned long long i = 0; i < 8; ++i) {
        const std::string name = "net." + index + "." + names[i];
        params.push_back(number(name.c_str(), base + i));
    }
    return params;
}

// What one statistics record says of a domain's interfaces, from the VM's side as libvirt
// counts: exchanged to the host side as the call for one interface is, in the domain's order
// of interfaces whatever the order of the fields.
TEST(InterfaceStats, ARecordGivesEachNamedInterfaceInOrderWithHostSideCounters) {
    std::vector<virTypedParameter> params = {
        text("state.state", "x"), field("net.count", VIR_TYPED_PARAM_UINT),
        text("net.10.name", "tap-ten"), text("net.2.name", "tap-two")};
    for (const auto& p : counters("10", 100)) params.push_back(p);
    for (const auto& p : counters("2", 20)) params.push_back(p);
    // Named without counters: libvirt could not read the device.
    params.push_back(text("net.3.name", "tap-unread"));
    // Counters without a name, and fields that only look like the group's: ignored.
    for (const auto& p : counters("4", 40)) params.push_back(p);
    params.push_back(text("net.x.name", "tap-x"));
    params.push_back(text("net.5", "tap-5"));
    // One counter left out, as libvirt does with one it does not support.
    params.push_back(text("net.6.name", "tap-partial"));
    params.push_back(number("net.6.rx.bytes", 7));

    const DomainInterfaces seen = interfaces_from(params.data(), static_cast<int>(params.size()));
    EXPECT_EQ(seen.devices(),
              (std::vector<std::string>{"tap-two", "tap-unread", "tap-partial", "tap-ten"}));
    const NicTraffic* two = seen.counters_of("tap-two");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->rx_bytes, 24);  // the VM's tx.bytes
    EXPECT_EQ(two->rx_packets, 25);
    EXPECT_EQ(two->rx_errs, 26);
    EXPECT_EQ(two->rx_drop, 27);
    EXPECT_EQ(two->tx_bytes, 20);  // the VM's rx.bytes
    EXPECT_EQ(two->tx_packets, 21);
    EXPECT_EQ(two->tx_errs, 22);
    EXPECT_EQ(two->tx_drop, 23);
    EXPECT_EQ(seen.counters_of("tap-ten")->tx_bytes, 100);
    EXPECT_EQ(seen.counters_of("tap-unread"), nullptr);
    EXPECT_EQ(seen.counters_of("tap-none"), nullptr);
    const NicTraffic* partial = seen.counters_of("tap-partial");
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->tx_bytes, 7);
    EXPECT_EQ(partial->rx_bytes, -1);
    EXPECT_EQ(partial->tx_drop, -1);

    EXPECT_TRUE(interfaces_from(nullptr, 0).interfaces.empty());
}

// Every VM of the list gets its record (the test driver's have no interface group), and an
// empty list, which libvirt refuses, asks nothing.
TEST(InterfaceStats, OneCallAnswersForEveryVmOfTheList) {
    auto conn = Libvirt::open(testing::test_uri("host.xml"));
    ASSERT_TRUE(conn.ok());
    auto inventory = conn->get_all_base_vm();
    ASSERT_TRUE(inventory.ok());
    ASSERT_GE(inventory->size(), 2u);
    std::vector<const BaseVM*> vms;
    for (const BaseVM& vm : *inventory) vms.push_back(&vm);
    std::reverse(vms.begin(), vms.end());
    auto answers = get_interface_stats(vms);
    ASSERT_TRUE(answers.ok()) << answers.error().render();
    ASSERT_EQ(answers->size(), vms.size());
    for (const auto& answer : *answers) {
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->interfaces.empty());
    }
    auto none = get_interface_stats({});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace plumo::pkg::libvirt
