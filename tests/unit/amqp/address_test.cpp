#include "pkg/amqp/address.hpp"

#include <gtest/gtest.h>

namespace plumo::pkg::amqp {
namespace {

struct Case {
    const char* uri;
    const char* host;
    uint16_t port;
    const char* vhost;
    const char* user;
    const char* password;
};

// The URIs as the options module writes them, raw: nothing is percent-decoded.
TEST(ParseBrokerUri, TakesEveryPartRawAndFillsTheClientDefaults) {
    const Case cases[] = {
        {"amqp://admin:pw@127.0.0.1:5672/prod", "127.0.0.1", 5672, "prod", "admin", "pw"},
        {"amqp://127.0.0.1:5673", "127.0.0.1", 5673, "/", "guest", "guest"},
        {"amqp://broker.example", "broker.example", 5672, "/", "guest", "guest"},
        {"amqp://u:p@h:1/", "h", 1, "", "u", "p"},
        {"amqp://u:p@h:1//", "h", 1, "/", "u", "p"},
        {"amqp://u:p@h:1/a/b", "h", 1, "a/b", "u", "p"},
        {"amqp://u:p%41@h:1/v", "h", 1, "v", "u", "p%41"},
        {"amqp://u:a:b@c/d@h:1/v", "h", 1, "v", "u", "a:b@c/d"},
        {"amqp://u:@h:1", "h", 1, "/", "u", ""},
        {"amqp://[::1]:5672/v", "::1", 5672, "v", "guest", "guest"},
        {"amqp://[::1]", "::1", 5672, "/", "guest", "guest"},
        {"amqp://u:p@::1:5672", "::1", 5672, "/", "u", "p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        auto parsed = parse_broker_uri(c.uri);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->vhost, c.vhost);
        EXPECT_EQ(parsed->user, c.user);
        EXPECT_EQ(parsed->password, c.password);
    }
}

TEST(ParseBrokerUri, RefusesWhatIsNoPlainAmqpAddress) {
    for (const char* uri : {"", "amqps://h:1", "http://h:1", "amqp://", "amqp://u:p@",
                            "amqp://h:", "amqp://h:0", "amqp://h:65536", "amqp://h:-1",
                            "amqp://h:0x10", "amqp://[::1", "amqp://[::1]x", "amqp://:5672"}) {
        SCOPED_TRACE(uri);
        EXPECT_FALSE(parse_broker_uri(uri).has_value());
    }
}

}  // namespace
}  // namespace plumo::pkg::amqp
