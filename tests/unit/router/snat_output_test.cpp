#include "pkg/router/static_nat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>

#include "errors/report.hpp"
#include "logging.hpp"
#include "pkg/shell/command.hpp"
#include "registry_reading.hpp"
#include "support.hpp"
#include "util/text.hpp"

namespace plumo::pkg::router {
namespace {

using plumo::testing::failures;

using util::shell_quote;

const std::string ROUTER = "r-7-VM";

// The process-wide log of this test binary; installed once, read by the tests that check
// what was written.
const std::filesystem::path& log_path() {
    static plumo::testing::TempDir dir;
    static const std::filesystem::path path = [] {
        std::filesystem::path p = dir.path() / "exporter.log";
        if (logging::setup_logging_at(p.string())) throw std::runtime_error("no log file");
        return p;
    }();
    return path;
}

// The records written while `action` runs, without their time stamps.
template <typename F>
std::vector<std::string> records_of(F&& action) {
    size_t before = plumo::testing::read_file(log_path()).size();
    action();
    return plumo::testing::log_records(plumo::testing::read_file(log_path()).substr(before));
}

// The map of `output`, what it held besides reported as the pass reports it.
SNatMap read_and_report(std::string_view output, const std::string& router) {
    SnatReading reading = read_snat_output(output, router);
    for (const errors::Finding& finding : reading.findings) errors::report(finding);
    return reading.table;
}

// The record of a rejected line that holds nothing that needs escaping.
std::string rejected(const std::string& line, const std::string& reason) {
    return "ERROR libvirt: get domain \"" + ROUTER + "\" snat traffic failed, :error: \"\\\"" +
           line + "\\\" " + reason + "\"";
}

const std::string FORMAT = "snat traffic data format error";
const std::string RX = "snat rx_bytes parse error";
const std::string TX = "snat tx_bytes parse error";

TEST(SnatNumber, AcceptsExactlyDecimalsInfinitiesAndNan) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"1024", 1024.0},
        {"+1.5e3", 1500.0},
        {"-2", -2.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1E-2", 0.01},
        {"1e+2", 100.0},
        {"007", 7.0},
        {"inf", inf},
        {"INFINITY", inf},
        {"-Inf", -inf},
        {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 rounds to even
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"0.00000000000000000000000000000000001e-300", 0.0},
        {"0x10", std::nullopt},
        {"1_000", std::nullopt},
        {"1,000", std::nullopt},
        {"12kB", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"e5", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"+-1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infin", std::nullopt},
        {"1e5x", std::nullopt},
        {"\xEF\xBC\x91", std::nullopt},  // FULLWIDTH DIGIT ONE
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_snat_number(text), expected) << ::testing::PrintToString(text);
    }
    std::optional<double> zero = parse_snat_number("-0");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(*zero == 0.0 && std::signbit(*zero));
    for (const char* nan : {"nan", "NaN", "-NAN", "+nan"}) {
        std::optional<double> v = parse_snat_number(nan);
        ASSERT_TRUE(v) << nan;
        EXPECT_TRUE(std::isnan(*v)) << nan;
    }
}

using Table = std::map<std::string, std::pair<double, double>>;

Table table(const SNatMap& map) {
    Table t;
    for (const auto& [key, traffic] : map) t[key] = {traffic.rx_bytes, traffic.tx_bytes};
    return t;
}

TEST(SnatOutput, ReadsGoodLinesAndReportsEachBadLineOnce) {
    struct Case {
        std::string output;
        Table expected;
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"02:00:4c:5e:00:07 1024 2048\n", {{"02:00:4c:5e:00:07", {1024.0, 2048.0}}}, {}},
        {"", {}, {}},
        {"a 1 2", {{"a", {1.0, 2.0}}}, {}},  // no final newline
        {"a\t1  2\r\nb 3\xC2\xA0 4\r\n", {{"a", {1.0, 2.0}}, {"b", {3.0, 4.0}}}, {}},
        {"a 1 2\n\nb 3 4\n", {{"a", {1.0, 2.0}}, {"b", {3.0, 4.0}}}, {rejected("", FORMAT)}},
        {"a 1 2\n\n", {{"a", {1.0, 2.0}}}, {rejected("", FORMAT)}},
        {"a 1\nb 1 2 3\nc 5 6\n",
         {{"c", {5.0, 6.0}}},
         {rejected("a 1", FORMAT), rejected("b 1 2 3", FORMAT)}},
        {"a 12kB 2\nb 1 1,000\nc x y\n",
         {},
         {rejected("a 12kB 2", RX), rejected("b 1 1,000", TX), rejected("c x y", RX)}},
        {"not found addr 10.1.1.5\na 1 2\n",
         {{"a", {1.0, 2.0}}},
         {"WARN libvirt: get domain snat traffic: not found addr 10.1.1.5"}},
        // Only the 14 bytes at the very start make a warning.
        {" not found addr x\nnot found add 1 2\n",
         {},
         {rejected(" not found addr x", FORMAT), rejected("not found add 1 2", FORMAT)}},
        {"a 1 2\nb 3 4\na 5 6\n", {{"a", {5.0, 6.0}}, {"b", {3.0, 4.0}}}, {}},
        {"a 1 2\na 5 x\n", {{"a", {1.0, 2.0}}}, {rejected("a 5 x", TX)}},  // bad line keeps it
        {"a -1.5e3 +inf\n", {{"a", {-1500.0, std::numeric_limits<double>::infinity()}}}, {}},
        // Keys are taken as written: no case folding.
        {"AA:BB 1 2\naa:bb 3 4\n", {{"AA:BB", {1.0, 2.0}}, {"aa:bb", {3.0, 4.0}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.output));
        double before = failures<errors::kind::GetDomainSnatTraffic>({{"VM", ROUTER}}).value_or(0);
        // Reading logs and counts nothing; the lines it skipped come back, in line order, for
        // the pass to report.
        SnatReading reading;
        EXPECT_EQ(records_of([&] { reading = read_snat_output(c.output, ROUTER); }),
                  std::vector<std::string>{});
        EXPECT_EQ(failures<errors::kind::GetDomainSnatTraffic>({{"VM", ROUTER}}).value_or(0),
                  before);
        std::vector<std::string> records = records_of([&] {
            for (const errors::Finding& finding : reading.findings) errors::report(finding);
        });
        EXPECT_EQ(table(reading.table), c.expected);
        EXPECT_EQ(records, c.records);
        size_t errors = std::count_if(c.records.begin(), c.records.end(),
                                      [](const std::string& r) { return r.starts_with("ERROR"); });
        EXPECT_EQ(failures<errors::kind::GetDomainSnatTraffic>({{"VM", ROUTER}}).value_or(0),
                  before + errors);
    }
}

TEST(SnatOutput, TheCauseQuotesTheLineWithEscapes) {
    auto records = records_of([] { errors::report(snat_error(RX, "k \"1\"\\ 2\r", "r-9-VM")); });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(
        records[0],
        R"(ERROR libvirt: get domain "r-9-VM" snat traffic failed, :error: "\"k \"1\"\\ 2\r\" snat rx_bytes parse error")");
    EXPECT_EQ(failures<errors::kind::GetDomainSnatTraffic>({{"VM", "r-9-VM"}}).value_or(0), 1);
}

// A router or a helper that prints terminal escapes or carriage returns must not be able to
// rewrite or hide log lines: the log file receives neither byte raw.
TEST(SnatOutput, OutsideTextCannotForgeLogLines) {
    const std::string vm = "i-\x1b[1A\r";
    auto records = records_of([&] {
        read_and_report(
            "not found addr 10.0.0.1\x1b[2K\rforged\n"
            "02:00:00:00:00:01 1\x1b[31m 2\r\n",
            "r-\x1b]0;title\x07-VM");
        errors::report(
            shell::run_command("echo 'no such vm'$'\\x1b[2J\\r' >&2; exit 1 # " + shell_quote(vm))
                .error());
        errors::report(errors::Error(errors::kind::GetDomainNic{vm}));
    });
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0],
              "WARN libvirt: get domain snat traffic: not found addr 10.0.0.1\\u{1b}[2K\\rforged");
    EXPECT_EQ(records[1],
              "ERROR libvirt: get domain \"r-\\u{1b}]0;title\\u{7}-VM\" snat traffic failed, "
              ":error: \"\\\"02:00:00:00:00:01 1\\u{1b}[31m 2\\r\\\" snat rx_bytes parse error\"");
    EXPECT_NE(records[2].find("run command \"echo 'no such vm'$'\\x1b[2J\\r' >&2; exit 1 # "
                              "'i-\\u{1b}[1A\\r'\" failed, error: \"no such vm\\u{1b}[2J\\r\\n\""),
              std::string::npos)
        << records[2];
    EXPECT_EQ(records[3], "ERROR libvirt: get domain \"i-\\u{1b}[1A\\r\" nic failed");
    const std::string log = plumo::testing::read_file(log_path());
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace plumo::pkg::router
