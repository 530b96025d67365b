// Discovery's logic with scripted services and a manual clock: listings,
// selection, the board address, the failure texts, the subnet rule, and the
// host-address sequence with its command log.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/station/deploy/board_subnet.h"
#include "app/station/deploy/discovery.h"
#include "scripted_services.h"
#include "tests/support/source_path.h"

namespace station::deploy {
namespace {

using testing_support::ScriptedFiles;
using testing_support::ScriptedLocal;
using Args = std::vector<std::string>;

// Covers discovery's pure parts and its command sequences, with scripted command answers, scripted
// files and a manual clock. parse_host_nics turns the JSON address and link listings into UsbNic
// records. select_board_nic and nic_rank choose one NIC, and find_usb_nic turns it into a target
// or a refusal text. ensure_host_nic_address tries an nmcli lease, then an nmcli connection, then
// a direct ip addr add, and each test checks the exact calls. resolve_deploy_target and
// discover_board_target join these together. Repeated answers for one argv are expected back in
// the order they were given.
const Args kAddr = {"ip", "-j", "-d", "addr", "show"};
const Args kLink = {"ip", "-j", "-d", "link", "show"};

// Reads a captured listing from the source tree so that the parser sees real ip output.
std::string fixture(const std::string& name) {
  std::ifstream in(lq::testing::source_path("tools/fake_board/fixtures/" + name));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The per-NIC query that host-address setup repeats to see whether an address has arrived.
Args dev_query(const std::string& nic) { return {"ip", "-j", "-d", "addr", "show", "dev", nic}; }
std::string addr_json(const std::string& nic, const std::string& inet) {
  // An empty inet gives a NIC with an empty addr_info; otherwise one inet address with prefix 24.
  if (inet.empty()) return R"([{"ifname":")" + nic + R"(","addr_info":[]}])";
  return R"([{"ifname":")" + nic + R"(","addr_info":[{"family":"inet","local":")" + inet + R"(","prefixlen":24}]}])";
}

// The test double for the discovery services. The class directory "/cls" gives each serial file a
// short, predictable key.
struct Rig {
  ScriptedLocal local;
  ScriptedFiles files;
  base::ManualClock manual;
  ClockDeployClock clock{manual};
  DiscoveryServices services() { return DiscoveryServices{local, files, clock, "/cls"}; }
  void listings(const std::string& addr, const std::string& link) {
    local.answer(kAddr, {addr, "", 0});
    local.answer(kLink, {link, "", 0});
  }
  // Discovery asks for the serial at this exact unnormalised path, so the key must keep the
  // "device/.." form.
  void serial(const std::string& nic, const std::string& serial) { files.files["/cls/" + nic + "/device/../serial"] = serial; }
};

// Serial and USB-bus flag default to empty and false, so most cases state only name, driver and
// addresses.
UsbNic nic(std::string name, std::string driver, std::vector<std::pair<std::string, std::uint8_t>> addresses,
           std::string serial = {}, bool usb = false) {
  return UsbNic{std::move(name), std::move(driver), std::move(addresses), std::move(serial), usb};
}

// The tests that call this expect a refusal, so std::get throws if the error holds another
// alternative.
const DeployRefused& refused(const DeployError& error) { return std::get<DeployRefused>(error); }

TEST(Listing, CapturedAndUsbFixtures) {
  const auto ns = parse_host_nics(fixture("ns_addr.json"), fixture("ns_link.json"));
  ASSERT_EQ(ns.size(), 2u);
  EXPECT_EQ(ns[0].name, "veth-b");
  EXPECT_TRUE(ns[0].addresses.empty());
  EXPECT_EQ(ns[1].name, "veth-a");
  EXPECT_EQ(ns[1].addresses, (std::vector<std::pair<std::string, std::uint8_t>>{{"10.215.214.150", 24}}));
  EXPECT_EQ(ns[1].driver, "veth");

  const auto usb = parse_host_nics(fixture("usb_addr.json"), fixture("usb_link.json"));
  ASSERT_EQ(usb.size(), 3u);
  EXPECT_EQ(usb[0].name, "eth0");
  EXPECT_FALSE(usb[0].usb_bus);
  // Both fixtures have a "driver" field and a linkinfo kind, and the expected value shows that
  // "driver" is used.
  EXPECT_EQ(usb[1].driver, "cdc_ncm");  // "driver" wins over linkinfo
  EXPECT_TRUE(usb[1].usb_bus);
  EXPECT_EQ(usb[2].driver, "rndis_host");  // from linkinfo
  EXPECT_TRUE(usb[2].usb_bus);             // "USB" ignoring case
}

TEST(Listing, FieldRules) {
  // Builds one inet address with a given prefixlen suffix and returns the prefix it parsed to.
  const auto one = [](const std::string& prefix) {
    const auto nics = parse_host_nics(
        R"([{"ifname":" e1 ","addr_info":[{"family":"inet","local":"10.0.0.2")" + prefix + "}]}]", "[]");
    return nics.at(0).addresses.at(0).second;
  };
  // A missing, non-numeric, negative or fractional prefix falls back to 24, values above 32 clamp
  // to 32, and 32 is kept.
  EXPECT_EQ(one(""), 24);
  EXPECT_EQ(one(R"(,"prefixlen":"abc")"), 24);
  EXPECT_EQ(one(R"(,"prefixlen":40)"), 32);
  EXPECT_EQ(one(R"(,"prefixlen":-3)"), 24);
  EXPECT_EQ(one(R"(,"prefixlen":16.5)"), 24);
  EXPECT_EQ(one(R"(,"prefixlen":32)"), 32);
  // Spaces around the interface name are trimmed.
  EXPECT_EQ(parse_host_nics(R"([{"ifname":" e1 "}])", "[]").at(0).name, "e1");

  // The loopback entry is dropped, leaving no NICs.
  EXPECT_TRUE(parse_host_nics(R"([{"ifname":"lo","addr_info":[{"family":"inet","local":"10.1.1.1"}]}])", "").empty());
  // Listing text that is not valid JSON, or is not an array, gives no NICs instead of an error.
  EXPECT_TRUE(parse_host_nics("[{", "[]").empty());
  EXPECT_TRUE(parse_host_nics(R"({"ifname":"e1"})", "[]").empty());
  // Names the kernel would not allow are skipped.
  EXPECT_TRUE(parse_host_nics(R"([{"ifname":"a/b"},{"ifname":"a b"},{"ifname":"a:1"},{"ifname":"sixteen-bytes-xx"}])", "[]").empty());
  // Not inet, not IPv4 text: not an address.
  const auto mixed = parse_host_nics(
      R"([{"ifname":"e1","addr_info":[{"family":"inet6","local":"fe80::1"},{"family":"inet","local":"1.2.3"},{"family":"inet","local":"1.2.3.4"}]}])",
      "[]");
  // Only the inet entry in dotted-quad form is kept; the inet6 entry and "1.2.3" are dropped.
  EXPECT_EQ(mixed.at(0).addresses.size(), 1u);

  const auto drivers = parse_host_nics(R"([{"ifname":"e1"},{"ifname":"e2"}])",
                                       R"([{"ifname":"e1","driver":"a"},{"ifname":"e1","driver":"b"},{"ifname":"e2","linkinfo":{"info_kind":"veth"}}, 7])");
  EXPECT_EQ(drivers.at(0).driver, "b");  // a later entry replaces an earlier
  EXPECT_EQ(drivers.at(1).driver, "veth");
  // A link listing that fails to parse leaves drivers empty but keeps the NICs from the address
  // listing.
  EXPECT_EQ(parse_host_nics(R"([{"ifname":"e1"}])", "not json").at(0).driver, "");
}

TEST(Listing, SerialsAndFailures) {
  Rig rig;
  rig.listings(fixture("usb_addr.json"), fixture("usb_link.json"));
  // Whitespace and the trailing newline are trimmed from the serial; a NIC without a serial file
  // gets an empty serial.
  rig.serial("enx02aabbccddee", " KVZ0011223344556677\n");
  const auto nics = list_host_nics(rig.services());
  ASSERT_TRUE(nics);
  EXPECT_EQ(nics->at(1).serial, "KVZ0011223344556677");
  EXPECT_EQ(nics->at(0).serial, "");

  Rig failing;
  // A failing address listing refuses the whole lookup even though the link listing succeeded.
  failing.local.answer(kAddr, {"", "Cannot open netlink socket\n", 1});
  failing.local.answer(kLink, {"[]", "", 0});
  const auto error = list_host_nics(failing.services());
  ASSERT_FALSE(error);
  EXPECT_EQ(refused(error.error()).code, "deploy_no_board");
  EXPECT_EQ(refused(error.error()).message,
            "USB NIC lookup failed: ip -j -d addr show returned 1 (Cannot open netlink socket)");
  EXPECT_EQ(refused(error.error()).detail, "");
}

TEST(Selection, OneSerialOnTwoInterfaces) {
  // Same board in two letter cases: the one with IPv4 first...
  auto picked = select_board_nic({nic("usb1", "cdc_ncm", {}, "KVZ00112233445566AA"),
                                  nic("enp1", "r8169", {{"10.9.9.9", 24}}, "KVZ00112233445566aa")});
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ((*picked)->name, "enp1");
  // ...then the USB driver.
  picked = select_board_nic({nic("x1", "r8169", {{"10.9.9.9", 24}}, "KVZ00112233445566AA"),
                             nic("x2", "cdc_ether", {{"10.9.9.8", 24}}, "KVZ00112233445566aa")});
  EXPECT_EQ((*picked)->name, "x2");
}

TEST(Selection, TwoBoardsRefuse) {
  // Lowercase "kvz" is not canonical and is ignored, and AA/aa merge, so two serials remain and
  // are reported in uppercase.
  const auto two = select_board_nic({nic("a", "", {}, "kvz0011223344556677"), nic("b", "", {}, "KVZ00112233445566aa"),
                                     nic("c", "", {}, "KVZ00112233445566ff"), nic("d", "", {}, "KVZ00112233445566AA")});
  ASSERT_FALSE(two);
  EXPECT_EQ(refused(two.error()).message,
            "two boards detected (KVZ00112233445566AA, KVZ00112233445566FF): will not guess which one; leave only one "
            "plugged in, or specify board_host explicitly");
  EXPECT_EQ(refused(two.error()).detail,
            "the serial number is the only signal that distinguishes boards; ranking one of them deploys calibration to "
            "an uncertain machine");
}

// Lower nic_rank is better. Each case is built so that exactly one key differs between the two
// rows.
TEST(Selection, RankKeysDecideAlone) {
  const std::pair<std::string, std::uint8_t> ten{"10.1.1.2", 24};
  const std::pair<std::string, std::uint8_t> other{"192.168.1.2", 24};
  struct Case {
    UsbNic better, worse;
  };
  const std::vector<Case> cases = {
      // Both look like the board through some other key; only one key differs.
      {nic("zz", "CDC_NCM", {other}, "", true), nic("aa", "r8169", {other}, "", true)},
      {nic("zz", "cdc_ncm", {other}, "", true), nic("aa", "cdc_ncm", {other})},
      {nic("ENXzz", "x", {other}, "", true), nic("aa", "x", {other}, "", true)},
      {nic("zz", "x", {ten}, "", true), nic("aa", "x", {other}, "", true)},
      {nic("ab", "x", {other}, "", true), nic("abc", "x", {other}, "", true)},
  };
  for (const auto& c : cases) {
    EXPECT_LT(nic_rank(c.better), nic_rank(c.worse)) << c.better.name;
    // Both orders: the rank decides, not the listing.
    const auto a = select_board_nic({c.worse, c.better});
    const auto b = select_board_nic({c.better, c.worse});
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ((*a)->name, c.better.name);
    EXPECT_EQ((*b)->name, c.better.name);
  }
  // "kvz…" is not canonical: treated as serial-less, so rank decides.
  const auto lower = select_board_nic({nic("usb0", "cdc_ncm", {ten}, "kvz0011223344556677"), nic("usb1", "cdc_ncm", {ten})});
  EXPECT_EQ((*lower)->name, "usb0");
  // Ties keep listing order.
  const auto tie = select_board_nic({nic("usb0", "cdc_ncm", {ten}), nic("usb0", "cdc_ncm", {ten}, "", true)});
  EXPECT_TRUE((*tie)->usb_bus);
  // Two rows with one serial and equal keys merge without a refusal, and either one carries that
  // serial.
  const auto equal = select_board_nic({nic("usb0", "cdc_ncm", {ten}, "KVZ0011223344556677"),
                                       nic("usb0", "cdc_ncm", {ten}, "KVZ0011223344556677")});
  EXPECT_EQ((*equal)->serial, "KVZ0011223344556677");
  // Nothing board-like: none.
  const auto none = select_board_nic({nic("eth0", "e1000e", {other}), nic("usb0", "cdc_ncm", {})});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(BoardAddress, FromPrefix) {
  const std::vector<std::tuple<std::string, std::uint8_t, std::string>> cases = {
      {"10.215.214.150", 24, "10.215.214.1"},
      {"10.215.214.150", 16, "10.215.0.1"},
      {"10.215.214.150", 32, "10.215.214.151"},
      {"10.215.214.150", 0, "0.0.0.1"},
  };
  for (const auto& [address, prefix, board] : cases) {
    const auto target = find_usb_nic({nic("enx1", "cdc_ncm", {{address, prefix}}, "KVZ0011223344556677")});
    ASSERT_TRUE(target);
    EXPECT_EQ(target->host, board);
    EXPECT_EQ(target->nic, "enx1");
    EXPECT_EQ(target->host_address, address);
    EXPECT_EQ(target->driver, "cdc_ncm");
    EXPECT_EQ(target->serial, "KVZ0011223344556677");
    EXPECT_EQ(target->prefix_length, prefix);
    EXPECT_FALSE(target->given);
  }
}

// With nothing listed, the refusal has a fixed message and an empty detail.
TEST(Failures, Texts) {
  const auto none = find_usb_nic({});
  EXPECT_EQ(refused(none.error()).message,
            "no USB NIC found: plug in the board's USB cable and confirm the board enumerates as a USB NIC (cdc_ncm/enx* "
            "on Linux)");
  EXPECT_EQ(refused(none.error()).detail, "");

  // A canonical serial lets the message name the derived subnet and the board's address, even
  // without a host address.
  const auto unaddressed =
      find_usb_nic({nic("eth0", "e1000e", {{"192.168.1.2", 24}}), nic("enx02aabbccddee", "cdc_ncm", {}, "KVZ0011223344556677")});
  EXPECT_EQ(refused(unaddressed.error()).message,
            "enx02aabbccddee has no IPv4 address yet: the host must first get an address on this NIC; the subnet "
            "derived from board serial KVZ0011223344556677 is 10.215.214.0/24, and the board is at 10.215.214.1 (use "
            "board_host 10.215.214.1 to specify it directly)");

  // The trailing "x" makes the serial non-canonical, so the generic DHCP advice appears instead,
  // and the detail lists every NIC seen.
  const auto seen = find_usb_nic({nic("eth0", "e1000e", {{"192.168.1.2", 24}}),
                                  nic("enx02aabbccddee", "cdc_ncm", {}, "KVZ0011223344556677x")});
  EXPECT_EQ(refused(seen.error()).message,
            "found a USB NIC but it has no IPv4 address: the host PC must run a DHCP client on this NIC (the board hands "
            "out an address in 10.<a>.<b>.100-200), or configure a static address in the same subnet manually; you can "
            "also specify the board address directly with board_host");
  EXPECT_EQ(refused(seen.error()).detail, "interfaces seen: eth0(no serial), enx02aabbccddee(KVZ0011223344556677x)");
  EXPECT_EQ(refused(seen.error()).code, "deploy_no_board");
}

TEST(Subnet, DigestRuleAndSerials) {
  // Surrounding whitespace is trimmed, and hex letter case does not change the result.
  EXPECT_EQ(derive_board_subnet("KVZ0011223344556677").value_or("?"), "10.215.214");
  EXPECT_EQ(derive_board_subnet(" KVZ0011223344556677\n").value_or("?"), "10.215.214");
  EXPECT_EQ(derive_board_subnet("KVZ00112233445566AA"), derive_board_subnet("KVZ00112233445566aa"));
  // Each row pairs two digest bytes with the expected two middle octets, including the 0, 253, 254
  // and 255 edges.
  const std::vector<std::tuple<int, int, int, int>> table = {
      {5, 4, 6, 5}, {255, 7, 253, 8}, {254, 253, 253, 254}, {255, 254, 0, 254}, {9, 255, 9, 254}, {215, 213, 215, 214}};
  for (const auto& [d0, d1, a, b] : table) {
    const auto octets = subnet_octets_from_digest(static_cast<std::uint8_t>(d0), static_cast<std::uint8_t>(d1));
    EXPECT_EQ(octets.a, a) << d0 << "," << d1;
    EXPECT_EQ(octets.b, b) << d0 << "," << d1;
  }
  // Too short, a lowercase prefix, and a non-hex character are all refused with one message form.
  for (const char* bad : {"KVZ00112233445566", "kvz0011223344556677", "KVZ001122334455667G"}) {
    EXPECT_EQ(derive_board_subnet(bad).error(),
              std::string("not a canonical device serial number: ") + bad + " (should be KVZ plus 16 hex characters)");
  }
}

const std::string kNic = "enx02aabbccddee";
const Args kLease = {"nmcli", "device", "connect", kNic};
const Args kLookup = {"nmcli", "-t", "-f", "NAME", "connection", "show"};
// The add fixes a manual IPv4 address with no default route, turns IPv6 off, and sets autoconnect
// with priority 100.
const Args kAdd = {"nmcli", "connection", "add", "type", "ethernet", "con-name", "lumiquart-stereo-ncm", "ifname", kNic,
                   "ipv4.method", "manual", "ipv4.addresses", "10.215.214.2/24", "ipv4.never-default", "yes",
                   "ipv6.method", "disabled", "connection.autoconnect", "yes", "connection.autoconnect-priority", "100"};
// When the connection name is already listed, modify rebinds it to this NIC and address rather
// than adding a second one.
const Args kModify = {"nmcli", "connection", "modify", "lumiquart-stereo-ncm", "connection.interface-name", kNic,
                      "ipv4.method", "manual", "ipv4.addresses", "10.215.214.2/24"};
const Args kUp = {"nmcli", "connection", "up", "lumiquart-stereo-ncm"};
// The direct fallback uses host .2 in the derived /24.
const Args kDirect = {"ip", "addr", "add", "10.215.214.2/24", "dev", kNic};

TEST(HostAddress, ShortPaths) {
  {  // Already addressed: no nmcli.
    Rig rig;
    // An address already in the subnet returns success after the single query.
    rig.local.answer(dev_query(kNic), {addr_json(kNic, "10.215.214.2"), "", 0});
    EXPECT_TRUE(ensure_host_nic_address(rig.services(), kNic, "10.215.214"));
    EXPECT_FALSE(rig.local.ran_program("nmcli"));
  }
  {  // The lease answers at once.
    Rig rig;
    rig.local.answer(dev_query(kNic), {addr_json(kNic, ""), "", 0});
    // After one successful lease the next query finds an address, and setup stops there.
    rig.local.answer(dev_query(kNic), {addr_json(kNic, "10.215.214.150"), "", 0});
    rig.local.answer(kLease, {"", "", 0});
    EXPECT_TRUE(ensure_host_nic_address(rig.services(), kNic, "10.215.214"));
    EXPECT_EQ(rig.local.calls(), (std::vector<Args>{dev_query(kNic), kLease, dev_query(kNic)}));
  }
  {  // The address arrives while waiting (three checks later).
    Rig rig;
    // One empty answer comes before the lease and three during the wait; the fifth answer holds
    // the address.
    for (int i = 0; i < 4; ++i) rig.local.answer(dev_query(kNic), {addr_json(kNic, ""), "", 0});
    rig.local.answer(dev_query(kNic), {addr_json(kNic, "10.215.214.150"), "", 0});
    rig.local.answer(kLease, {"", "", 0});
    const auto start = rig.clock.now();
    EXPECT_TRUE(ensure_host_nic_address(rig.services(), kNic, "10.215.214"));
    // The wait advances only the manual clock, so the test measures simulated time and does not
    // sleep.
    EXPECT_EQ(rig.clock.now() - start, std::chrono::seconds(2));
    // Success during the wait means the connection lookup never runs.
    EXPECT_FALSE(rig.local.ran_program("nmcli", "-t"));
  }
}

TEST(HostAddress, ConnectionModifyOrAddThenActivation) {
  for (const bool listed : {true, false}) {
    Rig rig;
    for (int i = 0; i < 2; ++i) rig.local.answer(dev_query(kNic), {addr_json(kNic, ""), "", 0});
    rig.local.answer(dev_query(kNic), {addr_json(kNic, "10.215.214.2"), "", 0});
    rig.local.answer(kLease, {"", "Error: activation failed\n", 4});
    // The lookup matches whole lines: "lumiquart-stereo-ncm-old" does not count, so add is used in
    // that case.
    rig.local.answer(kLookup, {listed ? "Wired one\nlumiquart-stereo-ncm\n" : "lumiquart-stereo-ncm-old\n", "", 0});
    rig.local.answer(listed ? kModify : kAdd, {"", "", 0});
    rig.local.answer(kUp, {"", "", 0});
    EXPECT_TRUE(ensure_host_nic_address(rig.services(), kNic, "10.215.214"));
    // After a failed lease, both branches query once, configure, activate, and query again to
    // confirm.
    EXPECT_EQ(rig.local.calls(), (std::vector<Args>{dev_query(kNic), kLease, dev_query(kNic), kLookup,
                                                    listed ? kModify : kAdd, kUp, dev_query(kNic)}));
  }
}

TEST(HostAddress, EverythingFailing) {
  for (const bool configure_fails : {true, false}) {
    Rig rig;
    rig.local.answer(dev_query(kNic), {addr_json(kNic, ""), "", 0});
    // A lease status with empty stderr is logged as "returned 10", with no text after it.
    rig.local.answer(kLease, {"", "", 10});
    rig.local.answer(kLookup, {"", "", 0});
    // A failing add ends the nmcli step before activation, so only one nmcli line reaches the log
    // in either case.
    rig.local.answer(kAdd, {"", configure_fails ? "Error: Insufficient privileges.\n" : "", configure_fails ? 4 : 0});
    rig.local.answer(kUp, {"", "Error: Connection activation failed.\n", 4});
    rig.local.answer(kDirect, {"", "RTNETLINK answers: Operation not permitted\n", 2});
    const auto failed = ensure_host_nic_address(rig.services(), kNic, "10.215.214");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "the host's enx02aabbccddee did not get an IPv4 address: the board's udhcpd did not answer, and "
              "configuring 10.215.214.2/24 automatically also failed (usually a permissions problem). Run as root: ip "
              "addr add 10.215.214.2/24 dev enx02aabbccddee; or fix the board's NCM network and retry");
    // The detail has one line per failed step, joined by newlines, with no newline after the last.
    std::string expected = "lease attempt: nmcli device connect enx02aabbccddee returned 10\n";
    if (configure_fails) {
      expected +=
          "nmcli connection add type ethernet con-name lumiquart-stereo-ncm ifname enx02aabbccddee ipv4.method manual "
          "ipv4.addresses 10.215.214.2/24 ipv4.never-default yes ipv6.method disabled connection.autoconnect yes "
          "connection.autoconnect-priority 100 returned 4: Error: Insufficient privileges.\n";
    } else {
      expected += "nmcli connection up lumiquart-stereo-ncm returned 4: Error: Connection activation failed.\n";
    }
    expected += "ip addr add 10.215.214.2/24 dev enx02aabbccddee returned 2: RTNETLINK answers: Operation not permitted";
    EXPECT_EQ(failed.error().detail, expected);
  }
  {  // nmcli missing: its 127 text lands in the log.
    Rig rig;
    rig.local.answer(dev_query(kNic), {addr_json(kNic, ""), "", 0});
    // The lease line puts stderr in parentheses, while later steps put it after a colon.
    rig.local.answer(kLease, {"", "cannot run nmcli: No such file or directory (os error 2) (is it not installed, or not on PATH?)", 127});
    const auto failed = ensure_host_nic_address(rig.services(), kNic, "10.215.214");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().detail.starts_with(
        "lease attempt: nmcli device connect enx02aabbccddee returned 127 (cannot run nmcli: No such file or directory "
        "(os error 2) (is it not installed, or not on PATH?))\n"))
        << failed.error().detail;
  }
}

TEST(Resolve, GivenHostAndNoConfigurationWhenNotAllowed) {
  Rig rig;
  // A given host is trimmed and used as is, without running any command.
  const auto given = resolve_deploy_target(rig.services(), " 10.0.0.5 ", true);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->host, "10.0.0.5");
  EXPECT_TRUE(given->given);
  EXPECT_TRUE(rig.local.calls().empty());

  rig.listings(addr_json(kNic, ""), R"([{"ifname":"enx02aabbccddee","driver":"cdc_ncm"}])");
  rig.serial(kNic, "KVZ0011223344556677\n");
  // A blank host counts as not given; with configuration disallowed, the unaddressed-NIC text gets
  // an upload-refusal prefix and suffix.
  const auto blank = resolve_deploy_target(rig.services(), "  ", false);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(refused(blank.error()).message.starts_with("refusing upload: enx02aabbccddee has no IPv4 address yet"));
  EXPECT_TRUE(refused(blank.error()).message.ends_with(" (the files on the board were not touched)"));
  EXPECT_FALSE(rig.local.ran_program("nmcli"));
  EXPECT_FALSE(rig.local.ran_program("ip", "addr"));
}

TEST(Resolve, ConfiguresThenListsAgain) {
  Rig rig;
  // The address listing is answered twice: with no address before setup, and with one after it,
  // when discovery lists again.
  rig.local.answer(kAddr, {addr_json(kNic, ""), "", 0});
  rig.local.answer(kAddr, {addr_json(kNic, "10.215.214.2"), "", 0});
  rig.local.answer(kLink, {R"([{"ifname":"enx02aabbccddee","driver":"cdc_ncm"}])", "", 0});
  rig.local.answer(dev_query(kNic), {addr_json(kNic, ""), "", 0});
  rig.local.answer(dev_query(kNic), {addr_json(kNic, "10.215.214.2"), "", 0});
  rig.local.answer(kLease, {"", "", 0});
  rig.serial(kNic, "KVZ0011223344556677\n");
  const auto target = discover_board_target(rig.services(), "", true);
  ASSERT_TRUE(target) << refused(target.error()).message;
  EXPECT_EQ(target->host, "10.215.214.1");
  EXPECT_EQ(target->serial, "KVZ0011223344556677");
}

}  // namespace
}  // namespace station::deploy
