#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/handlers/handlers.hpp"
#include "metrics/encoder.hpp"
#include "pages_env.hpp"
#include "util/ip.hpp"

namespace plumo::api::handlers {
namespace {

using testing::FORBIDDEN_PAGE;
using testing::NOTFOUND_PAGE;
using testing::ROOT_PAGE;
using util::IpAddr;

IpAddr ip(const char* text) {
    return *util::parse_ip(text);
}

const IpAddr LOCAL = ip("127.0.0.1");
const IpAddr MAPPED = ip("::ffff:127.0.0.1");

enum class Page { root, metrics, notfound, forbidden };

struct Case {
    const char* name;
    std::optional<AllowList> allow;  // none: no list at all
    IpAddr client;
    const char* method;
    const char* target;
    Page expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.method << ' ' << c.target << " from " << c.client.text();
}

class ServerReq : public ::testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() { testing::enter_page_tree(); }
};

TEST_P(ServerReq, RoutesAdmittedClientsAndRefusesOthers) {
    const Case& c = GetParam();
    auto allow = c.allow ? std::make_shared<const AllowList>(*c.allow) : nullptr;
    http::Response response = server_req({c.method, c.target}, c.client, allow);
    if (c.expected == Page::metrics) {
        EXPECT_EQ(response.status, 200u);
        ASSERT_EQ(response.headers.size(), 1u);
        EXPECT_EQ(response.headers[0].first, "Content-Type");
        EXPECT_EQ(response.headers[0].second, "text/plain; version=0.0.4");
        EXPECT_NE(response.body.text().find("\n# TYPE process_threads gauge\n"), std::string::npos);
        return;
    }
    struct Expected {
        unsigned status;
        const std::string& body;
    };
    Expected expected = c.expected == Page::root       ? Expected{200, ROOT_PAGE}
                        : c.expected == Page::notfound ? Expected{404, NOTFOUND_PAGE}
                                                       : Expected{403, FORBIDDEN_PAGE};
    EXPECT_EQ(response.status, expected.status);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_EQ(response.body.text(), expected.body);
}

const AllowList ONLY_LOCAL{LOCAL};

INSTANTIATE_TEST_SUITE_P(
    Table, ServerReq,
    ::testing::Values(
        Case{"root", ONLY_LOCAL, LOCAL, "GET", "/", Page::root},
        Case{"root_query", ONLY_LOCAL, LOCAL, "GET", "/?a=b", Page::root},
        Case{"metrics", ONLY_LOCAL, LOCAL, "GET", "/metrics", Page::metrics},
        Case{"metrics_query", ONLY_LOCAL, LOCAL, "GET", "/metrics?name=x", Page::metrics},
        Case{"metrics_empty_query", ONLY_LOCAL, LOCAL, "GET", "/metrics?", Page::metrics},
        Case{"absolute_metrics", ONLY_LOCAL, LOCAL, "GET", "http://h:9100/metrics?x",
             Page::metrics},
        Case{"absolute_root", ONLY_LOCAL, LOCAL, "GET", "http://h:9100/", Page::root},
        Case{"absolute_no_path", ONLY_LOCAL, LOCAL, "GET", "http://h:9100", Page::root},
        Case{"absolute_query_only", ONLY_LOCAL, LOCAL, "GET", "http://h:9100?m", Page::root},
        Case{"authority_form", ONLY_LOCAL, LOCAL, "GET", "h:9100", Page::notfound},
        Case{"asterisk_form", ONLY_LOCAL, LOCAL, "OPTIONS", "*", Page::notfound},
        Case{"head_root", ONLY_LOCAL, LOCAL, "HEAD", "/", Page::notfound},
        Case{"post_metrics", ONLY_LOCAL, LOCAL, "POST", "/metrics", Page::notfound},
        Case{"options_root", ONLY_LOCAL, LOCAL, "OPTIONS", "/", Page::notfound},
        Case{"lower_case_get", ONLY_LOCAL, LOCAL, "get", "/", Page::notfound},
        Case{"trailing_slash", ONLY_LOCAL, LOCAL, "GET", "/metrics/", Page::notfound},
        Case{"upper_case_path", ONLY_LOCAL, LOCAL, "GET", "/METRICS", Page::notfound},
        Case{"double_slash", ONLY_LOCAL, LOCAL, "GET", "//", Page::notfound},
        Case{"escaped_path", ONLY_LOCAL, LOCAL, "GET", "/%6detrics", Page::notfound},
        Case{"index_html", ONLY_LOCAL, LOCAL, "GET", "/index.html", Page::notfound},
        Case{"dot_segment", ONLY_LOCAL, LOCAL, "GET", "/./metrics", Page::notfound},
        Case{"mapped_client_v4_list", ONLY_LOCAL, MAPPED, "GET", "/metrics", Page::forbidden},
        Case{"v4_client_mapped_list", AllowList{MAPPED}, LOCAL, "GET", "/", Page::forbidden},
        Case{"mapped_listed_too", AllowList{LOCAL, MAPPED}, MAPPED, "GET", "/", Page::root},
        Case{"later_element_matches", AllowList{ip("10.0.0.5"), ip("::1"), LOCAL}, LOCAL, "GET",
             "/", Page::root},
        Case{"v6_client", AllowList{ip("::1")}, ip("::1"), "GET", "/", Page::root},
        Case{"other_client", ONLY_LOCAL, ip("127.0.0.2"), "GET", "/", Page::forbidden},
        Case{"empty_list", AllowList{}, LOCAL, "GET", "/metrics", Page::forbidden},
        Case{"no_list", std::nullopt, LOCAL, "GET", "/", Page::forbidden},
        Case{"refused_unknown_path", ONLY_LOCAL, ip("10.0.0.1"), "GET", "/nope", Page::forbidden},
        Case{"refused_post", ONLY_LOCAL, ip("10.0.0.1"), "POST", "/metrics", Page::forbidden},
        Case{"refused_head", ONLY_LOCAL, ip("10.0.0.1"), "HEAD", "/", Page::forbidden}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(RoutePath, TakesThePathAsSentWithoutTheQuery) {
    EXPECT_EQ(route_path("/a/b?c=/d"), "/a/b");
    EXPECT_EQ(route_path("?x"), std::nullopt);
    EXPECT_EQ(route_path(""), std::nullopt);
    EXPECT_EQ(route_path("https://h/x?y"), "/x");
    EXPECT_EQ(route_path("http://user@h:1"), "/");
}

TEST(ServerReqPages, EveryResponseOfAPageSharesTheOneLoadedBuffer) {
    testing::enter_page_tree();
    auto allow = std::make_shared<const AllowList>(ONLY_LOCAL);
    auto first = server_req({"GET", "/"}, LOCAL, allow);
    auto second = server_req({"GET", "/"}, LOCAL, allow);
    ASSERT_EQ(first.body.pieces().size(), 1u);
    EXPECT_EQ(first.body.pieces()[0].data(), second.body.pieces()[0].data());
    auto refused = server_req({"GET", "/"}, ip("10.9.9.9"), allow);
    EXPECT_EQ(refused.body.pieces()[0].data(), HTML_DATA()->data());
}

}  // namespace
}  // namespace plumo::api::handlers
