// What the reference host helper makes of a domain's XML, of the addresses a source reports and
// of the host's neighbour table.
#include <linux/neighbour.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain_xml.hpp"
#include "link_local.hpp"
#include "neighbours.hpp"

namespace vm_helper {
namespace {

// "running" or "defined", then "[DEVICE MAC]" per interface; or the error.
std::string definition_text(std::string_view xml) {
    Result<Definition> r = domain_definition(xml);
    if (!r.ok()) return "error: " + r.error().why;
    std::string out = r.value().running ? "running" : "defined";
    for (const Interface& i : r.value().interfaces) out += " [" + i.device + " " + i.mac + "]";
    return out;
}

// The shape of the daemon's status file of a running domain: its own <devices> list of aliases
// before the live <domain>, a comment at the top.
const std::string STATUS = R"(<!--
WARNING: THIS IS AN AUTO-GENERATED FILE. <interface> in a comment
-->

<domstatus state='paused' reason='user' pid='3379'>
  <devices>
    <device alias='net0'/>
    <interface><mac address='00:00:00:00:00:99'/></interface>
  </devices>
  <domain type='qemu' id='1'>
    <name>i-o&apos;dd &quot;x&quot;</name>
    <metadata>
      <app:devices xmlns:app="http://example.org/app"><interface><mac address="00:00:00:00:00:98"/><target dev="no"/></interface></app:devices>
    </metadata>
    <description><![CDATA[<devices><interface><target dev='cdata'/></interface></devices>]]></description>
    <devices>
      <emulator>/usr/bin/qemu-system-x86_64</emulator>
      <interface type='ethernet'>
        <mac address='02:00:4c:5e:40:01'/>
        <target dev='tap&#45;a' managed='yes'/>
        <model type='rtl8139'/>
        <address type='pci' domain='0x0000' bus='0x00' slot='0x02' function='0x0'/>
      </interface>
      <interface type="bridge"><source bridge="br0"/><mac address="02:00:4c:5e:40:02" />
        <target dev="vnet7"/><bandwidth><inbound average='1'/></bandwidth></interface>
      <interface type='hostdev'>
        <mac address='02:00:4c:5e:40:03'/>
      </interface>
    </devices>
  </domain>
</domstatus>
)";

TEST(DomainXml, InterfacesOfTheLiveDomainOnly) {
    EXPECT_EQ(definition_text(STATUS),
              "running [tap-a 02:00:4c:5e:40:01] [vnet7 02:00:4c:5e:40:02] [ 02:00:4c:5e:40:03]");
    const std::string nic =
        "<devices><interface type='ethernet'><mac address='02:00:4c:5e:00:07'/>"
        "<target dev='tap0'/></interface></devices></domain>";
    // libvirt's own XML of a running domain has its id; a definition has none (or -1).
    EXPECT_EQ(definition_text("<?xml version='1.0'?><domain type='qemu' id='7'>" + nic),
              "running [tap0 02:00:4c:5e:00:07]");
    EXPECT_EQ(definition_text("<domain type='qemu'>" + nic), "defined [tap0 02:00:4c:5e:00:07]");
    EXPECT_EQ(definition_text("<domain id='-1'>" + nic), "defined [tap0 02:00:4c:5e:00:07]");
    EXPECT_EQ(definition_text("<domain><devices/></domain>"), "defined");
}

TEST(DomainXml, MalformedDocumentsAreErrors) {
    struct Case {
        std::string xml, error;
    };
    const std::vector<Case> cases = {
        {"", "not a domain's XML: no element in it"},
        {"<network><devices/></network>", "not a domain's XML: its root is <network>"},
        {"<domain><devices></domain>", "malformed XML: </domain> does not close"},
        {"<domain><devices>", "malformed XML: <devices> is never closed"},
        {"<domain/><domain/>", "malformed XML: a second root element"},
        {"<domain><!-- never ends </domain>", "an unterminated comment"},
        {"<domain a=b/>", "an unquoted attribute value"},
        {"<domain a='&bogus;'/>", "an unknown entity"},
        {"<domain a='x/>", "an unterminated attribute value"},
    };
    for (const Case& c : cases) {
        auto r = domain_definition(c.xml);
        ASSERT_FALSE(r.ok()) << c.xml;
        EXPECT_NE(r.error().why.find(c.error), std::string::npos) << c.xml << ": " << r.error().why;
    }
}

TEST(LinkLocal, FirstLinkLocalAddressOfAReport) {
    struct Case {
        std::string title;
        std::vector<ReportedAddress> report;
        std::string expected;  // empty: none
    };
    const std::vector<Case> cases = {
        {"beside loopback and IPv6",
         {{"00:00:00:00:00:00", true, "127.0.0.1"},
          {"", false, "::1"},
          {"0e:00:a9:fe:01:17", true, "169.254.1.23"},
          {"", false, "fe80::c00:a9ff:fefe:117"}},
         "169.254.1.23"},
        {"second address of an interface",
         {{"0e:00:a9:fe:01:17", true, "10.1.1.5"}, {"", true, "169.254.0.9"}},
         "169.254.0.9"},
        {"look-alikes are not link-local",
         {{"", true, "169.254.300.1"},
          {"", true, "169.2540.1.1"},
          {"", true, "1169.254.1.1"},
          {"", true, "169.254.1"},
          {"", true, "169.254.1.1.1"},
          {"", true, "169.254.0001.1"},
          {"", true, "169.254.-1.1"},
          {"", false, "169.254.1.1"}},
         ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_link_local(c.report).value_or(""), c.expected) << c.title;
    }
}

TEST(LinkLocal, NeighbourEntryOfTheDomainsMacs) {
    const Mac router = *parse_mac("0E:00:a9:fe:01:17");
    const Mac other = *parse_mac("0e:00:a9:fe:01:18");
    auto entry = [](uint8_t c, uint8_t d, Mac mac, uint16_t state, uint32_t ago) {
        return Neighbour{{169, 254, c, d}, mac, state, ago};
    };
    struct Case {
        std::string title;
        std::vector<Neighbour> table;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the router's entry among others",
         {entry(1, 1, other, NUD_REACHABLE, 0), entry(1, 2, router, NUD_STALE, 900)},
         "169.254.1.2"},
        {"confirmed before configured before probed before stale",
         {entry(1, 3, router, NUD_STALE, 1), entry(1, 4, router, NUD_DELAY, 1),
          entry(1, 5, router, NUD_PERMANENT, 1), entry(1, 6, router, NUD_REACHABLE, 50)},
         "169.254.1.6"},
        {"of two stale entries the one changed last",
         {entry(1, 7, router, NUD_STALE, 500), entry(1, 8, router, NUD_STALE, 20)},
         "169.254.1.8"},
        {"the router's MAC outside 169.254.0.0/16",
         {Neighbour{{10, 0, 0, 1}, router, NUD_REACHABLE, 0}},
         ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(link_local_neighbour(c.table, {router}).value_or(""), c.expected) << c.title;
    }
    EXPECT_FALSE(link_local_neighbour({entry(1, 1, router, NUD_REACHABLE, 0)}, {}));
}

TEST(LinkLocal, MacAddressesAsLibvirtWritesThem) {
    EXPECT_EQ(parse_mac("02:00:4c:5e:00:07"), (Mac{2, 0, 0x4c, 0x5e, 0, 7}));
    EXPECT_EQ(parse_mac("02:00:4C:5E:00:07"), parse_mac("02:00:4c:5e:00:07"));
    for (const char* bad : {"", "02:00:4c:5e:00", "02:00:4c:5e:00:07:", "02-00-4c-5e-00-07",
                            "02:00:4c:5e:00:0g", "2:00:4c:5e:00:007", " 2:00:4c:5e:00:07"}) {
        EXPECT_FALSE(parse_mac(bad)) << bad;
    }
}

}  // namespace
}  // namespace vm_helper
