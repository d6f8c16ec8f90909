#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "host_fixture.hpp"

namespace plumo::e2e {
namespace {

using plumo::testing::read_file;
using plumo::testing::run_process;

// What Prometheus answers for an instant query whose result is one series; nullopt while it
// has none.
std::optional<double> prometheus_value(uint16_t port, const std::string& query) {
    Reply r =
        plumo::testing::fetch(port, "/api/v1/query", Proto::http1, "GET",
                              {"--max-time", "5", "-G", "--data-urlencode", "query=" + query});
    if (r.curl_status != 0) return std::nullopt;
    auto answer = nlohmann::json::parse(r.body, nullptr, false);
    if (answer.is_discarded() || answer["status"] != "success") return std::nullopt;
    const auto& result = answer["data"]["result"];
    if (result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
}

// Prometheus's connection to the service on `port` and the bytes it has received on it, as the
// kernel counts them (`ss`); none while there is no such connection.
struct PrometheusConnection {
    std::string local;  // Prometheus's end, "127.0.0.1:PORT"
    uint64_t received = 0;
};
std::optional<PrometheusConnection> prometheus_connection(uint16_t port) {
    auto listed = run_process({"ss", "-tniHp", "state", "established", "(", "dport", "=",
                               ":" + std::to_string(port), ")"});
    std::smatch found;
    static const std::regex connection(
        R"((\S+:\d+)\s+\S+:\d+\s+users:\(\("prometheus"[^\n]*\n[^\n]*\bbytes_received:(\d+))");
    if (!std::regex_search(listed.out, found, connection)) return std::nullopt;
    return PrometheusConnection{found[1], std::stoull(found[2])};
}

// How many scrapes of the service Prometheus has made.
std::optional<double> scrapes(uint16_t prometheus) {
    return prometheus_value(prometheus, "count_over_time(up{job=\"plumo-exporter\"}[1h])");
}

TEST_F(Host, ServesTheHostsTrafficOverBothProtocolsAndTheQueue) {
    ASSERT_NO_FATAL_FAILURE(world().start_service());
    const std::string port = std::to_string(world().http_port());

    // The collection self-metrics are there before the first pass, which runs one interval
    // after the broker connection: the task runs, nothing counted, no pass ended yet.
    Samples first = metrics();
    EXPECT_EQ(value(first, collection("running")), 1);
    EXPECT_EQ(value(first, collection("passes_total")), 0);
    EXPECT_EQ(value(first, collection("last_pass_timestamp_seconds")), 0);
    EXPECT_EQ(value(first, collection("last_pass_duration_seconds")), 0);

    // Start-up: the options without the password, then the listener.
    std::string log = world().log();
    size_t options = log.find("] INFO plumo_exporter: Exporter Options: ");
    size_t listening =
        log.find("] INFO plumo_exporter: Listening on https://127.0.0.1:" + port + "\n");
    ASSERT_NE(options, std::string::npos) << log;
    ASSERT_NE(listening, std::string::npos) << log;
    EXPECT_LT(options, listening);
    std::string options_line = log.substr(options, log.find('\n', options) - options);
    EXPECT_NE(options_line.find("***"), std::string::npos) << options_line;
    EXPECT_NE(options_line.find("127.0.0.1:" + port), std::string::npos) << options_line;
    // Nor may `ps` show it.
    std::string processes = world().service_children();
    EXPECT_NE(processes.find("plumo-exporter"), std::string::npos) << processes;
    EXPECT_EQ(processes.find("plumo-secret"), std::string::npos) << processes;

    // The first pass runs one interval after the broker connection is up.
    const std::string tx_packets = bridge("tx_packets", "i-web01", 'a', WEB_A);
    const std::string tx_bytes = bridge("tx_bytes", "i-web01", 'a', WEB_A);
    const std::string rx_packets = bridge("rx_packets", "i-web01", 'a', WEB_A);
    ASSERT_TRUE(eventually([&] { return value(metrics(), tx_packets).has_value(); }, 30s, POLL))
        << world().log();
    Samples before = metrics();

    // Frames the host writes into a running guest's tap are what the guest receives: the
    // host side transmitted them.
    const int frames = 25, size = 150;
    world().send_frames(world().tap('a'), WEB_A, frames, size);
    double expected_packets = before[tx_packets] + frames;
    EXPECT_EQ(await_value(tx_packets, expected_packets, 15s), expected_packets);
    Samples after = metrics();
    EXPECT_EQ(after[tx_bytes], before[tx_bytes] + frames * size);
    EXPECT_EQ(after[rx_packets], before[rx_packets]);  // the halted guest sent nothing
    const std::string other_nic = bridge("tx_packets", "i-web01", 'b', WEB_B);
    EXPECT_EQ(after[other_nic], before[other_nic]);

    // The same readings over HTTP/2 (ALPN h2).
    Samples h2 = metrics(Proto::h2);
    EXPECT_EQ(value(h2, tx_packets), expected_packets);
    EXPECT_EQ(value(h2, tx_bytes), after[tx_bytes]);

    // Every tenant whose NICs the helper listed has the eight bridge gauges per NIC (the
    // shut-off one has no readable NIC); static NAT only where a router reported the MAC.
    for (const auto& counter : traffic::NIC_COUNTERS) {
        const std::string_view what = counter.key;
        EXPECT_TRUE(value(after, bridge(what, "i-web01", 'b', WEB_B))) << what;
        EXPECT_TRUE(value(after, bridge(what, "i-db02", 'c', DB))) << what;
        EXPECT_TRUE(value(after, bridge(what, "i-slow01", 'e', SLOW))) << what;
        EXPECT_FALSE(value(after, bridge(what, "i-off01", 'd', OFF))) << what;
    }
    EXPECT_EQ(value(after, snat("rx_bytes", "i-web01", WEB_A)), 1024);
    EXPECT_EQ(value(after, snat("tx_bytes", "i-web01", WEB_A)), 2048);
    for (const auto& [key, v] : after) {
        if (key.rfind("plumo_snat_traffic_", 0) == 0) {
            EXPECT_NE(key.find(WEB_A), std::string::npos) << key;
        }
        if (key.rfind("plumo_bridge_traffic_", 0) == 0) {
            EXPECT_EQ(key.find("i-broken"), std::string::npos) << key;
        }
        EXPECT_EQ(key.find("s-1-VM"), std::string::npos) << key;
    }

    // Each broken peer is counted once per pass under its own labels.
    const std::string script_failed = series(
        "plumo_ssh_run_command_failed_total",
        {{"ADDR", world().router_addr("r-broken")}, {"CMD", SNAT_SCRIPT}, {"HOST", hostname()}});
    const std::string nic_stats_failed =
        series("plumo_get_domain_nic_stats_failed_total",
               {{"DEVICE", world().tap('d')}, {"HOST", hostname()}, {"VM", "i-off01"}});
    const std::string bad_line = series("plumo_get_domain_snat_traffic_failed_total",
                                        {{"HOST", hostname()}, {"VM", "r-vr01"}});
    const std::vector<std::string> failures{script_failed, ssh_connect_failure("r-gone"),
                                            helper_failure("getNic", "i-broken"), nic_stats_failed,
                                            bad_line};
    for (const auto& key : failures) {
        ASSERT_TRUE(value(after, key)) << key;
        EXPECT_TRUE(await_above(key, after[key], 10s)) << key << " does not count every pass";
    }
    log = world().log();
    EXPECT_NE(log.find("] ERROR libvirt: run command \"/opt/exporter/bin/vm_helper getNic "
                       "'i-broken'\" failed, error: \"no such domain\\n\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] WARN libvirt: get domain snat traffic: not found addr 10.1.1.99\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("plumo-secret"), std::string::npos);
    // The other appliance kind is never asked about; the routers only for their address.
    std::string calls = world().helper_calls();
    EXPECT_EQ(calls.find("s-1-VM"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("getNic r-"), std::string::npos) << calls;
    EXPECT_NE(calls.find("getLinkLocalAddr r-vr01"), std::string::npos) << calls;

    // One document per pass: each pass asks the helper for i-web01's NICs once.
    world().take_documents();
    size_t passes_before = passes();
    std::this_thread::sleep_for(7s);
    size_t passes_within = passes() - passes_before;
    std::this_thread::sleep_for(500ms);  // the last pass's document is on its way
    std::vector<nlohmann::json> documents = world().take_documents();
    EXPECT_GE(passes_within, 3u);
    EXPECT_GE(documents.size() + 1, passes_within);
    EXPECT_LE(documents.size(), passes_within + 1);
    ASSERT_FALSE(documents.empty());

    // Every pass reached the gauges and was counted; on this healthy host the last one ended
    // less than two intervals (2 s each) ago.
    Samples fresh = metrics();
    const size_t helper_saw = passes();
    const double counted = value(fresh, collection("passes_total")).value_or(-1);
    EXPECT_GE(counted + 1, helper_saw);  // a pass may be between its helper call and the gauges
    EXPECT_LE(counted, helper_saw);
    EXPECT_GE(pass_age(fresh), 0);
    EXPECT_LT(pass_age(fresh), 4);
    const double took = value(fresh, collection("last_pass_duration_seconds")).value_or(-1);
    EXPECT_GT(took, 0);
    EXPECT_LT(took, 2);
    EXPECT_EQ(value(fresh, collection("running")), 1);

    // The last document agrees with the gauges (nothing changes between passes now).
    const nlohmann::json& doc = documents.back();
    Samples now = metrics();
    EXPECT_EQ(doc["hostname"], hostname());
    std::set<std::string> names;
    for (const auto& d : doc["domains"]) names.insert(d["name"]);
    EXPECT_EQ(names, (std::set<std::string>{"i-web01", "i-db02", "i-off01", "i-slow01"}));
    EXPECT_EQ(find_domain(doc, "i-off01")->at("traffics"), nlohmann::json::array());
    const nlohmann::json* web = find_domain(doc, "i-web01");
    ASSERT_NE(web, nullptr);
    ASSERT_EQ(web->at("traffics").size(), 2u);
    for (const auto& t : web->at("traffics")) {
        const std::string mac = t["mac"];
        const char tap = mac == WEB_A ? 'a' : 'b';
        EXPECT_EQ(t["device"], world().tap(tap));
        for (const char* field : {"rx_bytes", "rx_packets", "tx_bytes", "tx_packets", "tx_drop"}) {
            EXPECT_EQ(t["nic_traffic"][field].get<double>(),
                      now[bridge(field, "i-web01", tap, mac)])
                << mac << " " << field;
        }
    }
    EXPECT_EQ(web->at("traffics")[0]["nic_traffic"]["tx_packets"].get<double>(), expected_packets);
    EXPECT_EQ(web->at("traffics")[0]["snat_traffic"],
              nlohmann::json::parse(R"({"rx_bytes":1024.0,"tx_bytes":2048.0})"));
    EXPECT_TRUE(web->at("traffics")[1]["snat_traffic"].is_null());
    // The service reached the broker only over TLS, with its client certificate.
    auto connections = run_process({"bash", PLUMO_SOURCE_DIR "/scripts/rabbitmq.sh", "ctl",
                                    (world().dir() / "host/broker").string(), "list_connections",
                                    "ssl", "peer_cert_subject"});
    EXPECT_NE(connections.out.find("true\tCN=exporter"), std::string::npos)
        << connections.out << connections.err;
    EXPECT_NE(options_line.find("amqp_tls_ca_file: Some("), std::string::npos) << options_line;

    // The exposition passes promtool; its only remarks are about the traffic gauges, whose
    // names end in "_total" although they are gauges.
    Reply page = world().scrape(Proto::https1);
    plumo::testing::write_file(world().dir() / "metrics.txt", page.body);
    auto checked = run_process({"bash", "-c", "promtool check metrics <\"$0\" 2>&1",
                                (world().dir() / "metrics.txt").string()});
    // promtool ends with 3 when it has remarks and nothing worse (an error or a time-out ends
    // otherwise), and the traffic gauges always bring remarks.
    EXPECT_EQ(checked.exit_status, 3) << checked.out;
    std::istringstream remarks(checked.out);
    const std::regex gauge_remark(
        R"(plumo_(bridge|snat)_traffic_\w+_total non-counter metrics should not have "_total" suffix)");
    int remark_count = 0;
    for (std::string line; std::getline(remarks, line); ++remark_count) {
        EXPECT_TRUE(std::regex_match(line, gauge_remark)) << line;
    }
    EXPECT_GT(remark_count, 0);

    // A real Prometheus scrapes the service and answers for a traffic series.
    uint16_t prometheus = world().start_prometheus();
    const std::string query =
        "plumo_bridge_traffic_transmit_packets_total{VM=\"i-web01\",MAC=\"" + WEB_A + "\"}";
    std::optional<double> seen;
    EXPECT_TRUE(eventually(
        [&] {
            seen = prometheus_value(prometheus, query);
            return seen == expected_packets;
        },
        30s, 500ms))
        << "Prometheus answered " << seen.value_or(-1);
    EXPECT_EQ(prometheus_value(prometheus, "up{job=\"plumo-exporter\"}"), 1);
    // It takes in every sample of the page, which it asks for gzip-compressed.
    size_t samples = 0;
    std::optional<double> scraped;
    EXPECT_TRUE(eventually(
        [&] {
            std::istringstream lines(world().scrape(Proto::https1).body);
            samples = 0;
            for (std::string line; std::getline(lines, line);) samples += !line.starts_with('#');
            scraped =
                prometheus_value(prometheus, "scrape_samples_scraped{job=\"plumo-exporter\"}");
            return scraped == static_cast<double>(samples);
        },
        30s, 500ms))
        << "Prometheus took " << scraped.value_or(-1) << " samples of " << samples;
    // Prometheus asks for the page gzip-compressed: what its own connection carries per scrape
    // is a fraction of the plain page (which curl gets, asking for no coding), and the service
    // compresses only for a request whose Accept-Encoding admits gzip.
    const auto plain = static_cast<double>(world().scrape(Proto::https1).body.size());
    std::optional<PrometheusConnection> earlier, later;
    std::optional<double> scrapes_before, scrapes_after;
    EXPECT_TRUE(eventually(
        [&] {
            earlier = prometheus_connection(world().http_port());
            scrapes_before = scrapes(prometheus);
            if (!earlier || !scrapes_before) return false;
            std::this_thread::sleep_for(10s);
            later = prometheus_connection(world().http_port());
            scrapes_after = scrapes(prometheus);
            // Its connection kept alive all along, and scrapes made on it meanwhile.
            return later && scrapes_after && later->local == earlier->local &&
                   *scrapes_after > *scrapes_before;
        },
        60s, 100ms));
    if (earlier && later && scrapes_before && scrapes_after) {
        const double per_scrape = static_cast<double>(later->received - earlier->received) /
                                  (*scrapes_after - *scrapes_before);
        EXPECT_LT(per_scrape, plain / 2)
            << per_scrape << " bytes a scrape, " << plain << " bytes plain";
    }

    // A client that is not on the allow-list gets the forbidden page over both protocols.
    const std::string forbidden = read_file(world().dir() / "deploy/static/forbidden.html");
    for (Proto proto : {Proto::https1, Proto::h2}) {
        Reply refused = world().scrape(proto, "127.0.0.2");
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, forbidden);
    }
}

}  // namespace
}  // namespace plumo::e2e
