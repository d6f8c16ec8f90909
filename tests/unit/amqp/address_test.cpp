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

// Split at the structural characters first, then user, password, host and vhost decoded.
TEST(ParseBrokerUri, SplitsThenDecodesAndFillsTheClientDefaults) {
    const Case cases[] = {
        {"amqp://admin:pw@127.0.0.1:5672/prod", "127.0.0.1", 5672, "prod", "admin", "pw"},
        {"amqp://127.0.0.1:5673", "127.0.0.1", 5673, "/", "guest", "guest"},
        {"amqp://broker.example", "broker.example", 5672, "/", "guest", "guest"},
        {"amqp://u:p@h:1/", "h", 1, "", "u", "p"},
        {"amqp://u:p@h:1/%2f", "h", 1, "/", "u", "p"},
        {"amqp://u:p@h:1/%2F", "h", 1, "/", "u", "p"},
        {"amqp://u:p@h:1//", "h", 1, "/", "u", "p"},
        {"amqp://u:p@h:1/a/b%20c", "h", 1, "a/b c", "u", "p"},
        {"amqp://u:pa%3Ass%40w%2Frd%2541@h:1/v", "h", 1, "v", "u", "pa:ss@w/rd%41"},
        {"amqp://u:p%c3%A9@h:1", "h", 1, "/", "u", "p\xc3\xa9"},
        // Raw '@' and ':' in a password still work: the user information ends at the last '@'.
        {"amqp://u:a:b@c@h:1/v", "h", 1, "v", "u", "a:b@c"},
        {"amqp://u%40corp%3Aeu:p@h:1", "h", 1, "/", "u@corp:eu", "p"},
        {"amqp://u:@h:1", "h", 1, "/", "u", ""},
        {"amqp://u@h:1", "h", 1, "/", "u", "guest"},
        // An '@' in the vhost makes no user information.
        {"amqp://h:1/v@x:2", "h", 1, "v@x:2", "guest", "guest"},
        {"amqp://u:p@h:1/v@x", "h", 1, "v@x", "u", "p"},
        {"amqp://[::1]:5672/v", "::1", 5672, "v", "guest", "guest"},
        {"amqp://[::1]", "::1", 5672, "/", "guest", "guest"},
        {"amqp://u:p@::1:5672", "::1", 5672, "/", "u", "p"},
        {"amqp://[fe80::1%25eth0]:5672", "fe80::1%eth0", 5672, "/", "guest", "guest"},
        {"amqp://br%6Fker:1", "broker", 1, "/", "guest", "guest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        auto parsed = parse_broker_uri(c.uri);
        ASSERT_TRUE(parsed) << parsed.error();
        const BrokerAddress* address = &*parsed;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
        EXPECT_EQ(address->vhost, c.vhost);
        EXPECT_EQ(address->user, c.user);
        EXPECT_EQ(address->password, c.password);
    }
}

TEST(ParseBrokerUri, AmqpsAsksForTlsWithItsOwnDefaultPort) {
    auto tls = parse_broker_uri("amqps://u:p%2F@h:1/v");
    ASSERT_TRUE(tls) << tls.error();
    EXPECT_TRUE(tls->tls);
    EXPECT_EQ(tls->host, "h");
    EXPECT_EQ(tls->port, 1);
    EXPECT_EQ(tls->password, "p/");
    EXPECT_EQ(tls->vhost, "v");
    auto defaulted = parse_broker_uri("amqps://h");
    ASSERT_TRUE(defaulted) << defaulted.error();
    EXPECT_EQ(defaulted->port, 5671);
    auto plain = parse_broker_uri("amqp://h");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->tls);
}

TEST(ParseBrokerUri, RefusesWhatIsNoAmqpAddress) {
    for (const char* uri :
         {"", "amqpss://h:1", "AMQP://h:1", "http://h:1", "amqp://", "amqp://u:p@",
          "amqp://h:", "amqp://h:0", "amqp://h:65536", "amqp://h:-1", "amqp://h:0x10",
          "amqp://[::1", "amqp://[::1]x", "amqp://[::1]:", "amqp://:5672", "amqp://u:p/w@h:1"}) {
        SCOPED_TRACE(uri);
        auto parsed = parse_broker_uri(uri);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), "invalid AMQP URI");
    }
}

// The cause names the part that is wrong, and never its text: it may be the password.
TEST(ParseBrokerUri, ABrokenEscapeNamesThePartButNotItsText) {
    const std::string malformed =
        ": '%' must be followed by two hex digits (write '%' itself as %25)";
    const std::pair<const char*, std::string> cases[] = {
        {"amqp://u:secret%@h:1",
         "malformed percent-encoding in the password of the AMQP URI" + malformed},
        {"amqp://u:secret%4@h:1",
         "malformed percent-encoding in the password of the AMQP URI" + malformed},
        {"amqp://u:secret%4g@h:1",
         "malformed percent-encoding in the password of the AMQP URI" + malformed},
        {"amqp://u:secret%g4@h:1",
         "malformed percent-encoding in the password of the AMQP URI" + malformed},
        {"amqp://u%zz:secret@h:1",
         "malformed percent-encoding in the user of the AMQP URI" + malformed},
        {"amqp://u:secret@h%:1",
         "malformed percent-encoding in the host of the AMQP URI" + malformed},
        {"amqp://u:secret@h:1/%2",
         "malformed percent-encoding in the vhost of the AMQP URI" + malformed},
        {"amqp://u:se%00cret@h:1",
         "the password of the AMQP URI holds an encoded NUL byte (%00), which cannot be sent"},
        {"amqp://u:secret@h:1/v%00",
         "the vhost of the AMQP URI holds an encoded NUL byte (%00), which cannot be sent"},
    };
    for (const auto& [uri, cause] : cases) {
        SCOPED_TRACE(uri);
        auto parsed = parse_broker_uri(uri);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), cause);
    }
}

// A password file's text takes the URI's empty password's place, decoded as the URI's would
// be; an empty file is no password at all, the client's own login as without --amqp_passwd.
TEST(SetPassword, DecodesTheFilesTextOrFallsBackToTheClientsLogin) {
    auto parsed = parse_broker_uri("amqp://u:@h:1/v");
    ASSERT_TRUE(parsed);
    BrokerAddress address = *parsed;
    ASSERT_TRUE(set_password(address, "p%40ss:w"));
    EXPECT_EQ(address.user, "u");
    EXPECT_EQ(address.password, "p@ss:w");
    auto broken = set_password(address, "s3cret%zz");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().find("s3cret"), std::string::npos) << broken.error();
    EXPECT_NE(broken.error().find("password file"), std::string::npos) << broken.error();
    ASSERT_TRUE(set_password(address, ""));
    EXPECT_EQ(address.user, "guest");
    EXPECT_EQ(address.password, "guest");
}

}  // namespace
}  // namespace plumo::pkg::amqp
