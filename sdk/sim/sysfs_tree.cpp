// The sysfs entries of a plugged camera, laid out and formatted as the
// kernel does: decimal bus and device numbers, %04x ids, %02x interface
// fields, every value ending in a newline, relative symlinks.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "sim/world_state.h"

namespace kvz::sim {
namespace {

namespace fs = std::filesystem;

// Creates the directory and any missing parents. A directory that already exists is not an error;
// every other failure ends the run through die.
void make_dir(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) die("cannot create " + path + ": " + ec.message());
}

// The target is stored exactly as given, so relative targets resolve from the link's own
// directory.
void make_link(const std::string& target, const std::string& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  if (ec) die("cannot link " + link + ": " + ec.message());
}

// Writes one attribute file per call, consulting the knob sets under the key prefix + name. The
// prefix keeps interface attributes, such as "3/bInterfaceClass", apart from device-level ones
// such as "idVendor", whose prefix is empty.
class AttributeWriter {
public:
  AttributeWriter(const SysfsKnobs& knobs, std::string prefix) : knobs_(knobs), prefix_(std::move(prefix)) {}

  void write(const std::string& dir, const std::string& name, const std::string& value) const {
    const std::string key = prefix_ + name;
    // A key in missing_attributes leaves no file at all. A key in empty_attributes creates the
    // file with no contents, not even the newline.
    if (knobs_.missing_attributes.count(key)) return;
    std::ofstream out(dir + "/" + name, std::ios::binary);
    if (!knobs_.empty_attributes.count(key)) out << value << '\n';
    // Checked after the write, so a failure either to open or to write the file ends the run.
    if (!out) die("cannot write " + dir + "/" + name);
  }

private:
  const SysfsKnobs& knobs_;
  std::string prefix_;
};

void write_interface(const SysfsKnobs& knobs, const std::string& dir, unsigned number, unsigned cls,
                     unsigned subclass, unsigned protocol, unsigned endpoints) {
  make_dir(dir);
  const AttributeWriter attr(knobs, fmt::format("{}/", number));
  attr.write(dir, "bInterfaceNumber", fmt::format("{:02x}", number));
  // "{:2}" pads to width two with a leading space, so this writes " 0".
  attr.write(dir, "bAlternateSetting", fmt::format("{:2}", 0));
  attr.write(dir, "bInterfaceClass", fmt::format("{:02x}", cls));
  attr.write(dir, "bInterfaceSubClass", fmt::format("{:02x}", subclass));
  attr.write(dir, "bInterfaceProtocol", fmt::format("{:02x}", protocol));
  attr.write(dir, "bNumEndpoints", fmt::format("{:02x}", endpoints));
}

void write_endpoint(const std::string& interface_dir, unsigned address, const char* direction) {
  // The directory is named by the hex address: 0x89 gives ep_89.
  const std::string dir = fmt::format("{}/ep_{:02x}", interface_dir, address);
  make_dir(dir);
  // A default-constructed knob set stands in for the camera's own, so the camera's missing and
  // empty knobs do not reach the endpoint attributes.
  const SysfsKnobs none;
  const AttributeWriter attr(none, "");
  attr.write(dir, "bEndpointAddress", fmt::format("{:02x}", address));
  attr.write(dir, "bmAttributes", "02");
  attr.write(dir, "wMaxPacketSize", "0200");
  attr.write(dir, "type", "Bulk");
  attr.write(dir, "direction", direction);
}

void write_video_node(World::State& state, CameraState& camera, const std::string& interface_dir,
                      const std::string& interface_name, const Node& node) {
  const std::string name = fmt::format("video{}", node.number);
  const std::string dir = interface_dir + "/video4linux/" + name;
  const std::string class_link = state.root + "/sys/class/video4linux/" + name;
  // The class link path is recorded before anything is created. This lets remove_sysfs delete it
  // even when the node directory was skipped to leave the link dangling.
  camera.class_links.push_back(class_link);
  if (!camera.config.sysfs.dangling_class_links) {
    make_dir(dir);
    const SysfsKnobs none;
    const AttributeWriter attr(none, "");
    attr.write(dir, "name", camera.config.product.substr(0, 31));
    // Major 81, minor equal to the node number, as a device number string.
    attr.write(dir, "dev", fmt::format("81:{}", node.number));
    attr.write(dir, "index", node.kind == Node::Kind::capture ? "0" : "1");
    // From dir, three levels up is the USB device directory, so "device" resolves to the control
    // interface directory that holds video4linux.
    make_link("../../../" + interface_name, dir + "/device");
  }
  if (!state.options.video4linux_class) return;
  // The class link is relative, for example ../../devices/.../videoN, so the tree stays valid
  // wherever state.root is placed.
  const std::string relative = fs::path(dir).lexically_relative(state.root + "/sys/class/video4linux").string();
  make_link(relative, class_link);
}

}  // namespace

void build_sysfs(World::State& state, CameraState& camera) {
  const CameraConfig& config = camera.config;
  const std::string device_name = fmt::format("{}-{}", config.bus, config.port);
  camera.device_dir =
      fmt::format("{}/sys/devices/pci0000:00/0000:00:14.0/usb{}/{}", state.root, config.bus, device_name);
  // Cleared before rebuilding, so links from an earlier build are not removed twice or kept stale.
  camera.class_links.clear();
  make_dir(camera.device_dir);

  const AttributeWriter attr(config.sysfs, "");
  attr.write(camera.device_dir, "idVendor", config.sysfs.id_vendor_text);
  attr.write(camera.device_dir, "idProduct", config.sysfs.id_product_text);
  attr.write(camera.device_dir, "serial", config.serial);
  attr.write(camera.device_dir, "product", config.product);
  attr.write(camera.device_dir, "manufacturer", "Lumiquart");
  attr.write(camera.device_dir, "busnum", fmt::format("{}", config.bus));
  attr.write(camera.device_dir, "devnum", fmt::format("{}", camera.devnum));
  attr.write(camera.device_dir, "speed", "480");
  // Two interfaces per function plus one. This count is written even when the file-service
  // interface is not created: two functions give " 5".
  attr.write(camera.device_dir, "bNumInterfaces", fmt::format("{:2}", config.functions.size() * 2 + 1));

  for (std::size_t i = 0; i < config.functions.size(); ++i) {
    const FunctionConfig& function = config.functions[i];
    const unsigned control = function.interface_number;
    // Interface directories are named "bus-port:1.N", for example 1-2:1.0. The streaming interface
    // takes the number after its control interface.
    const std::string control_name = fmt::format("{}:1.{}", device_name, control);
    const std::string control_dir = camera.device_dir + "/" + control_name;
    // VideoControl (class 0e, subclass 01) and VideoStreaming (subclass 02).
    write_interface(config.sysfs, control_dir, control, 0x0e, 0x01, 0x00, 1);
    write_interface(config.sysfs, fmt::format("{}/{}:1.{}", camera.device_dir, device_name, control + 1), control + 1,
                    0x0e, 0x02, 0x00, 1);
    // camera.functions is indexed in parallel with config.functions. The capture node is
    // dereferenced unconditionally, while the metadata node is optional.
    const FunctionState& state_of_function = camera.functions[i];
    write_video_node(state, camera, control_dir, control_name, *state_of_function.capture);
    if (state_of_function.metadata) write_video_node(state, camera, control_dir, control_name, *state_of_function.metadata);
  }

  if (config.sysfs.file_service_interface) {
    const std::string dir = fmt::format("{}/{}:1.{}", camera.device_dir, device_name, kServiceInterface);
    write_interface(config.sysfs, dir, kServiceInterface, 0xff, 0x4b, 0x56, 2);
    // With only the IN endpoint, bNumEndpoints still says 2.
    if (!config.sysfs.file_service_in_endpoint_only) write_endpoint(dir, kServiceOutEndpoint, "out");
    write_endpoint(dir, kServiceInEndpoint, "in");
  }
}

void remove_sysfs(World::State& state, CameraState& camera) {
  (void)state;
  std::error_code ec;
  for (const std::string& link : camera.class_links) fs::remove(link, ec);
  camera.class_links.clear();
  fs::remove_all(camera.device_dir, ec);
}

}  // namespace kvz::sim
