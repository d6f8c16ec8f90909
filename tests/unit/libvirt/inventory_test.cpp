#include <gtest/gtest.h>

#include <algorithm>

#include "fake_helper.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "registry_reading.hpp"
#include "reported.hpp"
#include "test_driver.hpp"

namespace plumo::pkg::libvirt {
namespace {

using helper::HostHelper;
using helper::Nic;
using plumo::testing::failures;
using plumo::testing::FakeHelper;
using plumo::testing::reported;

using Names = std::vector<std::string>;

template <typename VMs>
Names names_of(const VMs& vms) {
    Names names;
    for (const auto& vm : vms) names.push_back(vm.name());
    return names;
}

// The domain names as libvirt itself lists them, in its order.
Names listed_by_libvirt(const Libvirt& conn) {
    virDomainPtr* domains = nullptr;
    int n = virConnectListAllDomains(conn.connection(), &domains, 3);
    Names names;
    for (int i = 0; i < n; ++i) {
        names.push_back(virDomainGetName(domains[i]));
        virDomainFree(domains[i]);
    }
    free(domains);
    return names;
}

Names only(const Names& all, const Names& wanted) {
    Names out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const std::string& n) {
        return std::find(wanted.begin(), wanted.end(), n) != wanted.end();
    });
    return out;
}

TEST(Inventory, ListsEveryDomainAndSortsRoutersAndTenantsByNamePrefix) {
    Result<Libvirt> conn = Libvirt::open(testing::test_uri("host.xml"));
    ASSERT_TRUE(conn.ok());
    Result<std::vector<BaseVM>> inventory = conn->get_all_base_vm();
    ASSERT_TRUE(inventory.ok());

    Names all = names_of(*inventory);
    EXPECT_EQ(all, listed_by_libvirt(*conn));  // libvirt's order, shut-off domains included
    EXPECT_EQ(all.size(), 10u);
    // "r" and "R-x" are neither kind, nor are the other appliances (s-, v-).
    EXPECT_EQ(names_of(virtual_routers(*inventory)), only(all, {"r-web01", "r-", "r-db02"}));
    EXPECT_EQ(names_of(user_vms(*inventory)), only(all, {"i-web01", "i-db02", "i-"}));
}

TEST(Inventory, ClassifiesByTheFirstTwoBytes) {
    const std::vector<std::tuple<std::string, bool, bool>> cases = {
        {"r-", true, false},
        {"i-", false, true},
        {"r", false, false},
        {"", false, false},
        {"R-x", false, false},
        {"I-x", false, false},
        {"s-1-VM", false, false},
        {"v-2-VM", false, false},
        {"r_x", false, false},
        {"r-\xEF\xBF\xBD", true, false},  // a name whose bad bytes were replaced still counts
        {"\xEF\xBF\xBD-x", false, false},
    };
    for (const auto& [name, router, user] : cases) {
        EXPECT_EQ(is_virtual_router_name(name), router) << name;
        EXPECT_EQ(is_user_vm_name(name), user) << name;
    }
}

TEST(Inventory, HostWithoutDomainsIsAnEmptySuccess) {
    Result<Libvirt> conn = Libvirt::open(testing::test_uri("empty.xml"));
    ASSERT_TRUE(conn.ok());
    Result<std::vector<BaseVM>> inventory = conn->get_all_base_vm();
    ASSERT_TRUE(inventory.ok());
    EXPECT_TRUE(inventory->empty());
    EXPECT_TRUE(virtual_routers(*inventory).empty());
    EXPECT_TRUE(user_vms(*inventory).empty());
}

TEST(Inventory, FailedOpenIsConnectLibvirtCountedUnderItsUri) {
    const std::string uri = "test:///nonexistent/plumo-host.xml";
    double before = failures<errors::kind::ConnectLibvirt>({{"URI", uri}}).value_or(0);
    Result<Libvirt> conn = reported(Libvirt::open(uri));
    ASSERT_FALSE(conn.ok());
    const auto* e = conn.error().as<errors::kind::ConnectLibvirt>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->uri, uri);
    EXPECT_NE(e->cause.code, 0);
    EXPECT_FALSE(e->cause.message.empty());
    EXPECT_EQ(failures<errors::kind::ConnectLibvirt>({{"URI", uri}}).value_or(0), before + 1);
}

TEST(Inventory, HelperQuestionsUseTheVmName) {
    Result<Libvirt> conn = Libvirt::open(testing::test_uri("host.xml"));
    ASSERT_TRUE(conn.ok());
    Result<std::vector<BaseVM>> inventory = conn->get_all_base_vm();
    ASSERT_TRUE(inventory.ok());

    FakeHelper addr(" \t169.254.3.7 \n\n");
    std::vector<VirtualRouterVM> routers = virtual_routers(*inventory);
    ASSERT_FALSE(routers.empty());
    const SystemVM& router = routers.front();
    Result<std::string> ip = router.get_link_local_addr(HostHelper(addr.path().string()));
    ASSERT_TRUE(ip.ok());
    EXPECT_EQ(*ip, "169.254.3.7");
    EXPECT_EQ(addr.args(), (Names{"getLinkLocalAddr", router.name()}));

    FakeHelper nics("tap-web01-0 02:00:4c:5e:00:07\n");
    const BaseVM& tenant = user_vms(*inventory).front().vm();
    Result<std::vector<Nic>> found = HostHelper(nics.path().string()).get_nic(tenant.name());
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size(), 1u);
    EXPECT_EQ(nics.args(), (Names{"getNic", tenant.name()}));
}

}  // namespace
}  // namespace plumo::pkg::libvirt
