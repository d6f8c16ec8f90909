#include <gtest/gtest.h>

#include <map>

#include "errors/error.hpp"
#include "errors/report.hpp"
#include "logging.hpp"
#include "registry_reading.hpp"
#include "support.hpp"

namespace plumo::errors {
namespace {

using namespace kind;
using Labels = std::map<std::string, std::string>;

using plumo::testing::failures;

bool family_exposed(const std::string& name) {
    return plumo::testing::exposition().find("# TYPE " + name + " ") != std::string::npos;
}

LibvirtCause vir() {
    return {38, 7, "End of file while reading data", 2};
}
const std::string VIR =
    "libvirt error code: 38, domain: 7, message: \"End of file while reading data\", level: 2";

struct Case {
    Error error;
    std::string message;
    std::string family;
    Labels labels;  // besides HOST
};

TEST(Error, MessagesAndCountersOfAllTwentyKinds) {
    const std::vector<Case> cases = {
        {MetricsEncode{{"bad"}},
         "prometheus encode metrics failed, error: bad",
         "plumo_metrics_encode_failed_total",
         {}},
        {ParseJson{{"nan"}}, "parse json failed, error: nan", "plumo_parse_json_failed_total", {}},
        {ConnectAmqp{"amqp://u:***@h:5672/v", {"refused"}},
         "connect amqp \"amqp://u:***@h:5672/v\" failed, error: refused",
         "plumo_connect_amqp_failed_total",
         {}},
        {CreateChannel{{"c"}},
         "create amqp channel failed, error: c",
         "plumo_create_channel_failed_total",
         {}},
        {DeclareQueue{{"d"}},
         "declare amqp queue failed, error: d",
         "plumo_declare_queue_failed_total",
         {}},
        {PublishAmqp{{"p"}}, "push amqp failed, error: p", "plumo_publish_amqp_failed_total", {}},
        {DefineAmqpConsume{{"x"}},
         "define amqp consume failed, error: x",
         "plumo_define_amqp_consume_failed_total",
         {}},
        {GetAmqpConsume{{"x"}},
         "get amqp consume failed, error: x",
         "plumo_get_amqp_consume_failed_total",
         {}},
        {NoneAmqpConsume{}, "amqp consume is none", "plumo_none_amqp_consume_failed_total", {}},
        {AckAmqpConsume{{"x"}},
         "ack amqp consume failed, error: x",
         "plumo_ack_amqp_consume_failed_total",
         {}},
        {ConnectLibvirt{"qemu:///system", vir()},
         "connect libvirt \"qemu:///system\" failed, error: " + VIR,
         "plumo_connect_libvirt_failed_total",
         {{"URI", "qemu:///system"}}},
        {DropLibvirt{vir()},
         "drop libvirt failed, error: " + VIR,
         "plumo_drop_libvirt_failed_total",
         {}},
        {GetAllDomain{vir()},
         "get all domain failed, error: " + VIR,
         "plumo_get_all_domain_failed_total",
         {}},
        {GetDomainName{"unknown", vir()},
         "get domain \"unknown\" name failed, error: " + VIR,
         "plumo_get_domain_name_failed_total",
         {}},
        {GetDomainNic{"i-2-web"},
         "get domain \"i-2-web\" nic failed",
         "plumo_get_domain_nic_failed_total",
         {{"VM", "i-2-web"}}},
        {GetDomainNicStats{"i-2-web", "tap0", vir()},
         "get domain \"i-2-web\" nic \"tap0\" stats failed, error: " + VIR,
         "plumo_get_domain_nic_stats_failed_total",
         {{"VM", "i-2-web"}, {"DEVICE", "tap0"}}},
        {GetDomainSnatTraffic{"r-1-VM", GeneralCause::plain("\"x 1 2\" snat rx_bytes parse error")},
         "get domain \"r-1-VM\" snat traffic failed, :error: "
         "\"\\\"x 1 2\\\" snat rx_bytes parse error\"",
         "plumo_get_domain_snat_traffic_failed_total",
         {{"VM", "r-1-VM"}}},
        {RunCommand{"/opt/exporter/bin/vm_helper getNic 'i-1'",
                    GeneralCause::plain("execute command error exit")},
         "run command \"/opt/exporter/bin/vm_helper getNic 'i-1'\" failed, error: "
         "\"execute command error exit\"",
         "plumo_run_command_failed_total",
         {{"CMD", "/opt/exporter/bin/vm_helper getNic 'i-1'"}}},
        {SshConnect{"169.254.0.9", 3922, GeneralCause::os(111)},
         "ssh connect \"169.254.0.9:3922\" failed, error: Connection refused (os error 111)",
         "plumo_ssh_connect_failed_total",
         {{"ADDR", "169.254.0.9"}, {"PORT", "3922"}}},
        {SshRunCommand{"169.254.0.9", "/root/get_static_nat_traffic",
                       GeneralCause::library("channel closed")},
         "ssh \"169.254.0.9\" run command \"/root/get_static_nat_traffic\" failed, error: "
         "channel closed",
         "plumo_ssh_run_command_failed_total",
         {{"ADDR", "169.254.0.9"}, {"CMD", "/root/get_static_nat_traffic"}}},
    };
    ASSERT_EQ(cases.size(), 20u);
    for (size_t tag = 0; tag < cases.size(); ++tag) {
        const Case& c = cases[tag];
        EXPECT_EQ(c.error.tag(), tag);
        EXPECT_EQ(failures(c.family, c.labels), std::nullopt) << c.family;
        // A family shows up on the page only once its first error has been rendered.
        EXPECT_FALSE(family_exposed(c.family)) << c.family;
        EXPECT_EQ(render(c.error), c.message);
        EXPECT_EQ(failures(c.family, c.labels), 1) << c.family;
        render(c.error);
        EXPECT_EQ(failures(c.family, c.labels), 2) << c.family;
        EXPECT_TRUE(family_exposed(c.family)) << c.family;
    }
}

TEST(Error, EachCommandLineGetsItsOwnSeries) {
    auto fail = [](const std::string& cmd) {
        render(Error(RunCommand{cmd, GeneralCause::plain("x")}));
    };
    fail("helper one");
    fail("helper two");
    fail("helper two");
    EXPECT_EQ(failures<RunCommand>({{"CMD", "helper one"}}), 1);
    EXPECT_EQ(failures<RunCommand>({{"CMD", "helper two"}}), 2);
}

TEST(Error, PlainCausesAreQuotedAndEscaped) {
    EXPECT_EQ(GeneralCause::plain("line one\n\"two\"\\").render(),
              "\"line one\\n\\\"two\\\"\\\\\"");
    EXPECT_EQ(GeneralCause::decode("invalid utf-8 sequence of 1 bytes from index 0").render(),
              "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(LibvirtCause({1, 10, "multi\nline", 2}).render(),
              "libvirt error code: 1, domain: 10, message: \"multi\\nline\", level: 2");
}

// Quoted fields come from outside (libvirt names, helper output, command lines): their
// control characters are escaped in the message, every other byte is kept, and the label
// values stay exactly as read.
TEST(Error, QuotedFieldsEscapeOnlyControlCharacters) {
    const std::string vm = "i-\x1b[2J\r\"q\"\\";
    const std::string device = "tap\x7f\t0";
    const std::string cmd = "vm_helper getNic 'i-\n\x1b]0;x\x07'";
    const std::string addr = "169.254.0.9\r";
    const std::vector<Case> cases = {
        {GetDomainNicStats{vm, device, vir()},
         "get domain \"i-\\u{1b}[2J\\r\"q\"\\\" nic \"tap\\u{7f}\\t0\" stats failed, error: " + VIR,
         "plumo_get_domain_nic_stats_failed_total",
         {{"VM", vm}, {"DEVICE", device}}},
        {RunCommand{cmd, GeneralCause::plain("x")},
         "run command \"vm_helper getNic 'i-\\n\\u{1b}]0;x\\u{7}'\" failed, error: \"x\"",
         "plumo_run_command_failed_total",
         {{"CMD", cmd}}},
        {SshRunCommand{addr, "/root/get_static_nat_traffic", GeneralCause::plain("x")},
         "ssh \"169.254.0.9\\r\" run command \"/root/get_static_nat_traffic\" failed, error: "
         "\"x\"",
         "plumo_ssh_run_command_failed_total",
         {{"ADDR", addr}, {"CMD", "/root/get_static_nat_traffic"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(c.error), c.message);
        EXPECT_EQ(failures(c.family, c.labels), 1) << c.family;
    }
}

// Reporting is the one road to the log: an error is one ERROR record under its kind's area,
// counted once; a warning is one WARN record, counted nowhere.
TEST(Error, ReportingLogsUnderTheKindsAreaAndCountsErrorsOnly) {
    plumo::testing::TempDir dir;
    ASSERT_FALSE(logging::setup_logging_at((dir.path() / "exporter.log").string()));
    const std::vector<Finding> findings = {
        Error(MetricsEncode{{"m"}}),
        Error(ParseJson{{"j"}}),
        Error(PublishAmqp{{"p"}}),
        Warning{logging::Target::libvirt, "get domain snat traffic: not found addr x"},
        Error(SshConnect{"169.254.0.7", 3922, GeneralCause::plain("c")}),
        Error(RunCommand{"report test", GeneralCause::plain("r")}),
    };
    for (const Finding& finding : findings) report(finding);
    EXPECT_EQ(plumo::testing::log_records(plumo::testing::read_file(dir.path() / "exporter.log")),
              (std::vector<std::string>{
                  "ERROR http: prometheus encode metrics failed, error: m",
                  "ERROR libvirt: parse json failed, error: j",
                  "ERROR amqp: push amqp failed, error: p",
                  "WARN libvirt: get domain snat traffic: not found addr x",
                  "ERROR ssh: ssh connect \"169.254.0.7:3922\" failed, error: \"c\"",
                  "ERROR libvirt: run command \"report test\" failed, error: \"r\"",
              }));
    EXPECT_EQ(failures<RunCommand>({{"CMD", "report test"}}), 1);
    EXPECT_EQ(failures<SshConnect>({{"ADDR", "169.254.0.7"}, {"PORT", "3922"}}), 1);
}

}  // namespace
}  // namespace plumo::errors
