#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/options.hpp"
#include "pkg/amqp/amqp.hpp"
#include "publisher_checks.hpp"
#include "rabbitmq_broker.hpp"
#include "support.hpp"
#include "util/percent.hpp"

namespace plumo::pkg::amqp {
namespace {

using testing::amqp::Broker;
using testing::amqp::LogMark;
using testing::amqp::open_reported;

// Failed connection attempts of every shape of URI, each logged once with the masked URI and
// with the password in no form: neither as given nor percent-decoded. A raw '/' in the user or
// the password cuts the address short (the values keep what is left of it on loopback, so that
// no attempt leaves the machine); the password then lands where the vhost should be.
TEST(BrokerPassword, NeverReachesTheLogWhateverTheUriHolds) {
    const Broker& broker = Broker::get();
    const std::string closed = std::to_string(testing::free_port());
    struct Shape {
        const char* name;
        std::string user;
        std::string password;
        std::string vhost = testing::amqp::VHOST;
        std::string host = "127.0.0.1";
        bool to_broker = true;  // or to a port where nothing listens
    };
    const std::vector<Shape> shapes = {
        {"encoded, refused", "nobody", testing::amqp::percent_encode(testing::amqp::PASSWORD)},
        {"raw '@' and ':'", testing::amqp::USER, "p@ss:w@rd!"},
        {"encoded '@' and ':'", testing::amqp::USER, "s3%3Acret%40x"},
        {"a broken escape", testing::amqp::USER, "s3cret%zz"},
        {"a vhost with '@'", testing::amqp::USER, "vh@-s3cret", "v@x"},
        {"a vhost with '/'", testing::amqp::USER, "vh/-s3cret", "a/b"},
        {"an IPv6 host", testing::amqp::USER, "v6-s3cret", "plumo", "::1", false},
        {"a raw '/' in the user", "localhost:" + closed + "/team", "team-s3cret"},
        {"a raw '/' in the password", "localhost", closed + "/s3cret"},
        {"'@' then '/' in the password", testing::amqp::USER, "a@127.0.0.1:" + closed + "/c"},
    };
    for (bool tls : {false, true}) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(std::string(shape.name) + (tls ? " over TLS" : ""));
            uint16_t port = !shape.to_broker ? static_cast<uint16_t>(std::stoi(closed))
                            : tls            ? broker.tls()->port
                                             : broker.port();
            options::ExporterOptions o = broker.options("", shape.vhost, port);
            o.amqp_user = shape.user;
            o.amqp_passwd = shape.password;
            o.amqp_host = shape.host;
            if (tls) {
                o.amqp_tls_ca_file = broker.tls()->ca.string();
                o.amqp_tls_cert_file = broker.tls()->client.cert.string();
                o.amqp_tls_key_file = broker.tls()->client.key.string();
            }
            config::AmqpEndpoint endpoint = options::gen_amqp_endpoint(o);

            LogMark mark;
            ASSERT_FALSE(open_reported(endpoint));
            std::string added = mark.added();
            EXPECT_EQ(mark.lines(), 1u) << added;
            EXPECT_NE(added.find("connect amqp \"" + endpoint.masked_uri + "\" failed"),
                      std::string::npos)
                << added;
            EXPECT_EQ(added.find(shape.password), std::string::npos) << added;
            if (auto decoded = util::percent_decode(shape.password)) {
                EXPECT_EQ(added.find(*decoded), std::string::npos) << added;
            }
        }
    }
}

// A password file is read at every connection attempt: a rotated password is used at the
// next one without a restart, and a file that is gone is a connect failure naming it. Its
// content reaches no log line.
TEST(BrokerPassword, AFileIsReadAgainAtEveryAttempt) {
    const Broker& broker = Broker::get();
    plumo::testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "amqp_passwd";
    options::ExporterOptions o = broker.options();
    o.amqp_passwd.reset();
    o.amqp_passwd_file = file.string();
    const config::AmqpEndpoint endpoint = options::gen_amqp_endpoint(o);
    const std::string right = testing::amqp::percent_encode(testing::amqp::PASSWORD);
    const std::string wrong = "rotated-s3cret";

    LogMark mark;
    plumo::testing::write_file(file, right + "\n");  // as echo writes it
    EXPECT_TRUE(open_reported(endpoint)) << mark.added();
    plumo::testing::write_file(file, wrong);
    EXPECT_FALSE(open_reported(endpoint)) << "the file was read once only";
    EXPECT_NE(mark.added().find("ACCESS_REFUSED"), std::string::npos) << mark.added();
    plumo::testing::write_file(file, right);
    EXPECT_TRUE(open_reported(endpoint)) << mark.added();
    std::filesystem::remove(file);
    EXPECT_FALSE(open_reported(endpoint));
    EXPECT_NE(mark.added().find("connect amqp \"" + endpoint.masked_uri +
                                "\" failed, error: cannot read the password file \"" +
                                file.string() + "\": No such file or directory\n"),
              std::string::npos)
        << mark.added();
    EXPECT_EQ(mark.added().find(wrong), std::string::npos) << mark.added();
    EXPECT_EQ(mark.added().find(testing::amqp::PASSWORD), std::string::npos) << mark.added();
}

}  // namespace
}  // namespace plumo::pkg::amqp
