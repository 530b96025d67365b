#pragma once
// Finding the board when no address is given: the host interface that is the
// board's USB NIC (by the USB serial behind it), the board's address from
// that interface's network, and, when the caller allows changing the host,
// an address for the host in the board's subnet. Programs run only through
// LocalCommand, files are read only through TextFileReader, waits go through
// DeployClock.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/station/deploy/deploy_error.h"
#include "app/station/deploy/deploy_transport.h"
#include "app/station/deploy/remote_shell.h"

namespace station::deploy {

inline constexpr std::string_view kNoBoardCode = "deploy_no_board";
inline constexpr std::string_view kBoardConnectionName = "lumiquart-stereo-ncm";

struct DeployTarget {
  std::string host;  // the given host trimmed, or the board's address
  std::string nic;
  std::string host_address;
  std::string driver;
  std::string serial;
  bool given = false;
  std::uint8_t prefix_length = 0;
};

struct UsbNic {
  std::string name;
  std::string driver;
  std::vector<std::pair<std::string, std::uint8_t>> addresses;  // IPv4 text, prefix length
  std::string serial;
  bool usb_bus = false;
};

// What discovery needs from the outside world; `nic_class_dir` is normally
// "/sys/class/net".
struct DiscoveryServices {
  const LocalCommand& local;
  const TextFileReader& files;
  const DeployClock& clock;
  std::string nic_class_dir = "/sys/class/net";
};

// The working record of ensure_host_nic_address.
struct HostNicPlan {
  std::string nic;
  std::string subnet;
  std::string connection = std::string(kBoardConnectionName);
  int prefix = 24;
  std::string address() const;  // "{subnet}.2/{prefix}"
};

// The ordering key of a candidate NIC: each flag is "not like the board",
// so false sorts first; then the lower-cased name.
struct NicRank {
  bool not_usb_driver = true;
  bool not_usb_bus = true;
  bool not_usb_name = true;
  bool not_ten_net = true;
  std::string name;
  auto operator<=>(const NicRank&) const = default;
};

bool is_ipv4_text(std::string_view text);
bool is_canonical_serial(std::string_view text);

// The address and link listings of `ip -j -d` as NICs, without serials.
// Malformed JSON is no interfaces (address listing) or no drivers (link
// listing); "lo" and names the kernel would not allow are never listed.
std::vector<UsbNic> parse_host_nics(std::string_view address_json, std::string_view link_json);
std::expected<std::vector<UsbNic>, DeployError> list_host_nics(const DiscoveryServices& services);

bool looks_like_board_nic(const UsbNic& nic);
NicRank nic_rank(const UsbNic& nic);
std::expected<std::optional<UsbNic>, DeployError> select_board_nic(const std::vector<UsbNic>& nics);
std::expected<DeployTarget, DeployError> find_usb_nic(const std::vector<UsbNic>& nics);

// The first IPv4 address of the interface, or empty text.
std::string nic_ipv4_address(const DiscoveryServices& services, std::string_view nic);
// Checks once a second until an address appears or `seconds` have passed.
std::string wait_for_nic_address(const DiscoveryServices& services, std::string_view nic, double seconds);

struct HostNicFailure {
  std::string message;
  std::string detail;
};
// Gives the host an address in the board's subnet: the board's DHCP first,
// then a NetworkManager connection, then `ip addr add`. Changes the host
// lastingly; callers run it only when host configuration is allowed.
std::expected<void, HostNicFailure> ensure_host_nic_address(const DiscoveryServices& services, std::string_view nic,
                                                            std::string_view subnet);

std::expected<DeployTarget, DeployError> discover_board_target(const DiscoveryServices& services,
                                                               std::string_view name, bool configure_host);
std::expected<DeployTarget, DeployError> resolve_deploy_target(const DiscoveryServices& services,
                                                               std::string_view board_host, bool configure_host);

}  // namespace station::deploy
