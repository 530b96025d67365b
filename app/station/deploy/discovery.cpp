/*
 * Finds the board's address when none is given by reading the host's interfaces from `ip -j -d`
 * listings, attaching each interface's USB serial from sysfs and choosing the one interface most
 * like the board's USB NIC. list_host_nics feeds parse_host_nics, select_board_nic orders the
 * candidates with nic_rank, and find_usb_nic turns the choice into a DeployTarget whose host is
 * the first address of the NIC's network (network + 1), or into a refusal saying what is missing.
 * When host changes are allowed and the chosen NIC has no IPv4 address, discover_board_target
 * first runs ensure_host_nic_address with the subnet derived from the serial, then lists and
 * selects again. resolve_deploy_target is the entry point: a given host skips discovery, and
 * refusals are reworded to say the board's files were not touched.
 */
#include "app/station/deploy/discovery.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/station/deploy/ascii_space.h"
#include "app/station/deploy/board_subnet.h"
#include "app/station/deploy/remote_shell.h"

namespace station::deploy {
namespace {

using Json = nlohmann::json;
using Args = std::vector<std::string>;

// Timeouts in seconds: the listing one bounds both `ip` listings, `nmcli connection show` and the
// direct `ip addr add`; the lease one bounds `nmcli device connect`; the connection one bounds
// nmcli connection modify/add and up.
constexpr double kListingTimeout = 10;
constexpr double kLeaseTimeout = 5;
constexpr double kConnectionTimeout = 15;

// ASCII-only case mapping; bytes outside A–Z, including UTF-8 bytes, pass through unchanged, so
// results never depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// For messages only: arguments are joined with single spaces and not quoted, so an argument
// holding a space cannot be told apart in the text.
std::string joined(const Args& args) { return fmt::format("{}", fmt::join(args, " ")); }

// Every refusal built in this file carries kNoBoardCode; the detail stays empty unless one is
// passed.
DeployError no_board(std::string message, std::string detail = {}) {
  return DeployRefused{std::string(kNoBoardCode), std::move(message), std::move(detail)};
}

// Interface names go into a file path and into argument lists: only what the
// kernel allows (1 to 15 bytes, no "/", white space, ":" or control bytes).
bool is_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are accepted; only ASCII controls below 0x20 and DEL are refused here.
    if (c == '/' || c == ':' || is_space(c) || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// A key that is missing, or holds a number, null or object, reads as empty text, the same as an
// empty string.
std::string text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? trim_text(it->get_ref<const std::string&>()) : std::string{};
}

// A missing, negative or non-integer prefixlen falls back to 24, and anything larger than 32 is
// clamped: 40 gives 32, -1 gives 24, 16.5 gives 24. Non-negative integers are checked as unsigned
// first, which keeps large values from wrapping through the signed branch.
std::uint8_t prefix_of(const Json& info) {
  const auto it = info.find("prefixlen");
  if (it == info.end()) return 24;
  if (it->is_number_unsigned()) return static_cast<std::uint8_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 32));
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint8_t>(std::min<std::int64_t>(it->get<std::int64_t>(), 32));
  return 24;
}

// Case-insensitive match on three USB Ethernet class drivers; an empty or unknown driver is not
// one of them.
bool is_usb_driver(std::string_view driver) {
  const auto d = lower(driver);
  return d == "cdc_ncm" || d == "cdc_ether" || d == "rndis_host";
}

// Case-insensitive "enx" or "usb" at the start of the interface name.
bool has_usb_name(std::string_view name) {
  const auto n = lower(name);
  return n.starts_with("enx") || n.starts_with("usb");
}

std::uint32_t parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    const auto dot = text.find('.');
    unsigned octet = 0;
    const auto piece = text.substr(0, dot);
    std::from_chars(piece.data(), piece.data() + piece.size(), octet);
    value = (value << 8) | (octet & 0xff);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return value;
}

std::string ipv4_text(std::uint32_t value) {
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

// A caller-supplied host is only trimmed and flagged as given; the NIC fields stay empty, the
// prefix stays 0, and valid_board_host is not applied here.
DeployTarget given_target(std::string_view host) {
  DeployTarget target;
  target.host = trim_text(host);
  target.given = true;
  return target;
}

// Every program in this file runs through services.local with one of the timeouts above.
CommandOutput run(const DiscoveryServices& services, const Args& args, double timeout) {
  return services.local.run(args, timeout);
}

// "{args} returned {status}: {summary}"
std::string step_line(const Args& args, const CommandOutput& out) {
  return fmt::format("{} returned {}: {}", joined(args), out.status, output_summary(out));
}

}  // namespace

std::string HostNicPlan::address() const { return fmt::format("{}.2/{}", subnet, prefix); }

bool is_ipv4_text(std::string_view text) { return is_dotted_quad(trim_text(text)); }

// After trimming, exactly 19 characters: a case-sensitive "KVZ" followed by 16 hexadecimal digits
// of either case.
bool is_canonical_serial(std::string_view text) {
  const std::string trimmed = trim_text(text);
  if (trimmed.size() != 19 || !trimmed.starts_with("KVZ")) return false;
  return std::all_of(trimmed.begin() + 3, trimmed.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Two passes: the address listing creates one NIC per valid entry with its IPv4 addresses and USB
// bus flag, then a name-to-driver map built from the link listing fills in drivers. Link entries
// whose name is not in the address listing are ignored, and repeated names in the address listing
// give repeated NICs.
std::vector<UsbNic> parse_host_nics(std::string_view address_json, std::string_view link_json) {
  std::vector<UsbNic> nics;
  // iproute2 is not ours: malformed output means nothing, never an error.
  const Json addresses = Json::parse(address_json, nullptr, false);
  // With exceptions off, a parse failure yields a discarded value, which is not an array, so the
  // result is an empty list.
  if (!addresses.is_array()) return nics;
  for (const auto& entry : addresses) {
    if (!entry.is_object()) continue;
    UsbNic nic;
    nic.name = text_member(entry, "ifname");
    // Dropping "lo" and names the kernel would refuse also keeps them out of the sysfs path that
    // list_host_nics builds from the name.
    if (nic.name.empty() || nic.name == "lo" || !is_interface_name(nic.name)) continue;
    if (const auto info = entry.find("addr_info"); info != entry.end() && info->is_array()) {
      for (const auto& item : *info) {
        // Only "inet" entries with a string "local" that passes is_ipv4_text are kept; IPv6
        // entries are skipped, and the address is stored trimmed with its prefix bounded by
        // prefix_of.
        if (!item.is_object() || text_member(item, "family") != "inet") continue;
        const auto local = item.find("local");
        if (local == item.end() || !local->is_string() || !is_ipv4_text(local->get_ref<const std::string&>())) continue;
        nic.addresses.emplace_back(trim_text(local->get_ref<const std::string&>()), prefix_of(item));
      }
    }
    const auto bus = entry.find("parentbus");
    nic.usb_bus = bus != entry.end() && bus->is_string() && lower(bus->get_ref<const std::string&>()) == "usb";
    nics.push_back(std::move(nic));
  }

  const Json links = Json::parse(link_json, nullptr, false);
  std::map<std::string, std::string> kinds;
  if (links.is_array()) {
    for (const auto& entry : links) {
      if (!entry.is_object()) continue;
      const std::string name = text_member(entry, "ifname");
      std::string kind;
      // A "driver" string takes precedence over linkinfo.info_kind, so `kind` holds either a
      // driver name or a link kind.
      if (const auto driver = entry.find("driver"); driver != entry.end() && driver->is_string()) {
        kind = trim_text(driver->get_ref<const std::string&>());
      } else if (const auto info = entry.find("linkinfo"); info != entry.end() && info->is_object()) {
        kind = text_member(*info, "info_kind");
      }
      // Map assignment: when a name appears more than once, its last entry with a kind wins.
      if (!name.empty() && !kind.empty()) kinds[name] = kind;
    }
  }
  for (auto& nic : nics) {
    if (const auto it = kinds.find(nic.name); it != kinds.end()) nic.driver = it->second;
  }
  return nics;
}

// Both listings run before either status is checked; the address listing's failure is reported
// first, and any non-zero status becomes a refusal naming that command.
std::expected<std::vector<UsbNic>, DeployError> list_host_nics(const DiscoveryServices& services) {
  const Args address_args = {"ip", "-j", "-d", "addr", "show"};
  const Args link_args = {"ip", "-j", "-d", "link", "show"};
  const auto address_listing = run(services, address_args, kListingTimeout);
  const auto link_listing = run(services, link_args, kListingTimeout);
  for (const auto& [args, out] : {std::pair{&address_args, &address_listing}, std::pair{&link_args, &link_listing}}) {
    if (out->status != 0)
      return std::unexpected(no_board(fmt::format("USB NIC lookup failed: {} returned {} ({})", joined(*args),
                                                  out->status, output_summary(*out))));
  }
  auto nics = parse_host_nics(address_listing.stdout_text, link_listing.stdout_text);
  // A NIC without a readable serial file keeps an empty serial, which is_canonical_serial rejects,
  // so that NIC can only be chosen by the fallback ranking.
  for (auto& nic : nics) {
    // Handed over as text so the kernel follows the device link before
    // "..": a lexical normalisation would name a file that never exists.
    nic.serial = trim_text(services.files.read_or_empty(services.nic_class_dir + "/" + nic.name + "/device/../serial"));
  }
  return nics;
}

// A fallback candidate needs at least one IPv4 address plus one of three USB signs: a USB class
// driver, a USB parent bus or a USB-style name.
bool looks_like_board_nic(const UsbNic& nic) {
  if (nic.addresses.empty()) return false;
  return is_usb_driver(nic.driver) || nic.usb_bus || has_usb_name(nic.name);
}

NicRank nic_rank(const UsbNic& nic) {
  return NicRank{
      .not_usb_driver = !is_usb_driver(nic.driver),
      .not_usb_bus = !nic.usb_bus,
      .not_usb_name = !has_usb_name(nic.name),
      .not_ten_net = nic.addresses.empty() || !nic.addresses.front().first.starts_with("10."),
      .name = lower(nic.name),
  };
}

// If any NIC has a canonical serial, only those NICs are considered, even without addresses or USB
// signs. More than one distinct serial is a refusal, while one serial seen on several NICs is
// allowed and the best of them is chosen. Otherwise the best looks_like_board_nic candidate is
// returned, or an empty optional if none qualifies.
std::expected<std::optional<UsbNic>, DeployError> select_board_nic(const std::vector<UsbNic>& nics) {
  std::vector<const UsbNic*> by_serial;
  for (const auto& nic : nics) {
    if (is_canonical_serial(nic.serial)) by_serial.push_back(&nic);
  }
  if (!by_serial.empty()) {
    std::vector<std::string> serials;
    for (const auto* nic : by_serial) {
      // Serials are compared upper-cased, so the same digits in different case count as one board.
      const auto serial = upper(trim_text(nic->serial));
      if (std::find(serials.begin(), serials.end(), serial) == serials.end()) serials.push_back(serial);
    }
    if (serials.size() > 1) {
      return std::unexpected(no_board(
          fmt::format("two boards detected ({}): will not guess which one; leave only one plugged in, or specify "
                      "board_host explicitly",
                      fmt::join(serials, ", ")),
          "the serial number is the only signal that distinguishes boards; ranking one of them deploys calibration "
          "to an uncertain machine"));
    }
    // min_element keeps the first of equal keys: listing order breaks ties.
    const auto best = std::min_element(by_serial.begin(), by_serial.end(), [](const UsbNic* l, const UsbNic* r) {
      // An empty address list sorts after a non-empty one, so a NIC with an address always wins
      // over one without before nic_rank is consulted.
      return std::pair{l->addresses.empty(), nic_rank(*l)} < std::pair{r->addresses.empty(), nic_rank(*r)};
    });
    return **best;
  }
  const UsbNic* best = nullptr;
  for (const auto& nic : nics) {
    // Strict < keeps the earlier NIC on equal ranks, the same tie rule as the min_element above.
    if (looks_like_board_nic(nic) && (best == nullptr || nic_rank(nic) < nic_rank(*best))) best = &nic;
  }
  if (best == nullptr) return std::optional<UsbNic>{};
  return *best;
}

std::expected<DeployTarget, DeployError> find_usb_nic(const std::vector<UsbNic>& nics) {
  const auto selected = select_board_nic(nics);
  if (!selected) return std::unexpected(selected.error());
  if (*selected && !(*selected)->addresses.empty()) {
    const UsbNic& nic = **selected;
    const auto& [address, prefix] = nic.addresses.front();
    const std::uint32_t mask = prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
    DeployTarget target;
    target.host = ipv4_text((parse_ipv4(address) & mask) + 1);
    target.nic = nic.name;
    target.host_address = address;
    target.driver = nic.driver;
    target.serial = nic.serial;
    target.prefix_length = prefix;
    return target;
  }
  // A selected NIC without an address can only come from the serial path, because the fallback
  // requires an address; the hint is added only when the serial yields a subnet.
  if (*selected) {
    const UsbNic& nic = **selected;
    std::string hint;
    if (const auto subnet = derive_board_subnet(nic.serial)) {
      hint = fmt::format(
          "; the subnet derived from board serial {0} is {1}.0/24, and the board is at {1}.1 (use board_host {1}.1 "
          "to specify it directly)",
          nic.serial, *subnet);
    }
    return std::unexpected(no_board(fmt::format(
        "{} has no IPv4 address yet: the host must first get an address on this NIC{}", nic.name, hint)));
  }
  // Nothing was selected even though interfaces were listed: the refusal's detail lists every name
  // with its serial or "no serial".
  if (!nics.empty()) {
    std::vector<std::string> seen;
    for (const auto& nic : nics) seen.push_back(fmt::format("{}({})", nic.name, nic.serial.empty() ? "no serial" : nic.serial));
    return std::unexpected(no_board(
        "found a USB NIC but it has no IPv4 address: the host PC must run a DHCP client on this NIC (the board hands "
        "out an address in 10.<a>.<b>.100-200), or configure a static address in the same subnet manually; you can "
        "also specify the board address directly with board_host",
        fmt::format("interfaces seen: {}", fmt::join(seen, ", "))));
  }
  // The listing held no usable interface at all.
  return std::unexpected(no_board(
      "no USB NIC found: plug in the board's USB cable and confirm the board enumerates as a USB NIC (cdc_ncm/enx* on "
      "Linux)"));
}

// Lists only the named device and passes "[]" as the link listing, so no drivers are set. A failed
// command or no IPv4 address gives empty text, which callers read as "no address yet".
std::string nic_ipv4_address(const DiscoveryServices& services, std::string_view nic) {
  const auto out = run(services, {"ip", "-j", "-d", "addr", "show", "dev", std::string(nic)}, kListingTimeout);
  if (out.status != 0) return {};
  for (const auto& listed : parse_host_nics(out.stdout_text, "[]")) {
    if (!listed.addresses.empty()) return listed.addresses.front().first;
  }
  return {};
}

// A NaN or infinite `seconds` counts as 0. The address is always checked at least once, even if
// the deadline has already passed, and time is read and slept only through services.clock.
std::string wait_for_nic_address(const DiscoveryServices& services, std::string_view nic, double seconds) {
  const auto deadline =
      services.clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(std::isfinite(seconds) ? seconds : 0.0));
  for (;;) {
    auto address = nic_ipv4_address(services, nic);
    if (!address.empty() || services.clock.now() >= deadline) return address;
    services.clock.sleep(1.0);
  }
}

std::expected<void, HostNicFailure> ensure_host_nic_address(const DiscoveryServices& services, std::string_view nic,
                                                            std::string_view subnet) {
  const HostNicPlan plan{std::string(nic), std::string(subnet)};
  // An interface that already has an address is left completely untouched.
  if (!nic_ipv4_address(services, plan.nic).empty()) return {};

  const Args lease_args = {"nmcli", "device", "connect", plan.nic};
  const auto lease = run(services, lease_args, kLeaseTimeout);
  // Checked before the status is looked at, so an address that appeared counts even if nmcli
  // returned non-zero.
  if (!nic_ipv4_address(services, plan.nic).empty()) return {};
  if (lease.status == 0 && !wait_for_nic_address(services, plan.nic, 5).empty()) return {};
  std::string log = fmt::format("lease attempt: {} returned {}", joined(lease_args), lease.status);
  // "(no output)" is output_summary's text for empty output; only a real summary is added to the
  // log.
  if (const auto summary = output_summary(lease); summary != "(no output)") log = fmt::format("{} ({})", log, summary);

  // Prints one connection name per line. Its status is not checked, so a failed lookup finds no
  // match and leads to "connection add".
  const auto lookup = run(services, {"nmcli", "-t", "-f", "NAME", "connection", "show"}, kListingTimeout);
  bool exists = false;
  {
    std::string_view rest = lookup.stdout_text;
    // The output is split on any white space, so only a whole token equal to the connection name
    // counts as a match.
    while (!rest.empty()) {
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      std::size_t end = 0;
      while (end < rest.size() && !is_space(rest[end])) ++end;
      if (end > 0 && rest.substr(0, end) == plan.connection) exists = true;
      rest.remove_prefix(end);
    }
  }
  const std::string address = plan.address();
  // An existing connection is only re-pointed at this NIC with the manual address. A new one also
  // stays off the default route, disables IPv6 and autoconnects with priority 100.
  const Args configure_args =
      exists ? Args{"nmcli", "connection", "modify", plan.connection, "connection.interface-name", plan.nic,
                    "ipv4.method", "manual", "ipv4.addresses", address}
             : Args{"nmcli", "connection", "add", "type", "ethernet", "con-name", plan.connection, "ifname", plan.nic,
                    "ipv4.method", "manual", "ipv4.addresses", address, "ipv4.never-default", "yes", "ipv6.method",
                    "disabled", "connection.autoconnect", "yes", "connection.autoconnect-priority", "100"};
  const auto configured = run(services, configure_args, kConnectionTimeout);
  if (configured.status != 0) {
    log = fmt::format("{}\n{}", log, step_line(configure_args, configured));
  } else {
    const Args up_args = {"nmcli", "connection", "up", plan.connection};
    const auto activated = run(services, up_args, kConnectionTimeout);
    // The status of "connection up" is not checked; only an address appearing within 10 seconds
    // counts, and the step is logged only when none appears.
    if (!wait_for_nic_address(services, plan.nic, 10).empty()) return {};
    log = fmt::format("{}\n{}", log, step_line(up_args, activated));
  }

  // Last step: its status is not checked either, and the address is then polled for up to 5
  // seconds, at least once.
  const Args direct_args = {"ip", "addr", "add", address, "dev", plan.nic};
  const auto direct = run(services, direct_args, kListingTimeout);
  const auto deadline = services.clock.now() + std::chrono::seconds(5);
  for (;;) {
    if (!nic_ipv4_address(services, plan.nic).empty()) return {};
    if (services.clock.now() >= deadline) break;
    services.clock.sleep(1.0);
  }
  // The message gives the user the exact command to run by hand; the detail holds the log of every
  // step attempted.
  return std::unexpected(HostNicFailure{
      fmt::format("the host's {} did not get an IPv4 address: the board's udhcpd did not answer, and configuring {} "
                  "automatically also failed (usually a permissions problem). Run as root: {}; or fix the board's "
                  "NCM network and retry",
                  plan.nic, address, joined(direct_args)),
      fmt::format("{}\n{}", log, step_line(direct_args, direct))});
}

// A non-empty name short-circuits to a given target. Without configure_host this only lists and
// selects. With it, the host is changed only when the selected NIC has no address, and the
// interfaces are listed again afterwards so find_usb_nic sees the new address.
std::expected<DeployTarget, DeployError> discover_board_target(const DiscoveryServices& services,
                                                               std::string_view name, bool configure_host) {
  if (!trim_text(name).empty()) return given_target(name);
  auto nics = list_host_nics(services);
  if (!nics) return std::unexpected(nics.error());
  if (!configure_host) return find_usb_nic(*nics);
  const auto selected = select_board_nic(*nics);
  if (!selected) return std::unexpected(selected.error());
  // No candidate, or a candidate that already has an address: the result is the same as without
  // host configuration.
  if (!*selected || !(*selected)->addresses.empty()) return find_usb_nic(*nics);

  const UsbNic& nic = **selected;
  const auto subnet = derive_board_subnet(nic.serial);
  // A NIC chosen by serial whose serial yields no subnet is refused, with the derivation's error
  // as the message.
  if (!subnet) return std::unexpected(no_board(subnet.error()));
  if (auto ensured = ensure_host_nic_address(services, nic.name, *subnet); !ensured)
    return std::unexpected(no_board(std::move(ensured.error().message), std::move(ensured.error().detail)));
  auto again = list_host_nics(services);
  if (!again) return std::unexpected(again.error());
  return find_usb_nic(*again);
}

std::expected<DeployTarget, DeployError> resolve_deploy_target(const DiscoveryServices& services,
                                                               std::string_view board_host, bool configure_host) {
  // A non-empty board_host after trimming skips discovery; otherwise discovery runs with an empty
  // name so the given-name branch there is never taken.
  if (!trim_text(board_host).empty()) return given_target(board_host);
  auto target = discover_board_target(services, {}, configure_host);
  if (!target) {
    // Only DeployRefused errors get the prefix; any other DeployError alternative is returned
    // unchanged.
    if (auto* refused = std::get_if<DeployRefused>(&target.error()))
      refused->message = fmt::format("refusing upload: {} (the files on the board were not touched)", refused->message);
  }
  return target;
}

}  // namespace station::deploy
