/*
 * Builds camera configurations as plain data. discrete_format turns a fourcc, a list of sizes and
 * one interval list into a discrete FormatConfig in which every size shares that interval list.
 * default_camera assembles the four standard functions from it, and keep_only_size cuts an
 * existing configuration down to a single mode per format. find_function looks a function up by
 * its VideoControl interface number.
 */
#include <linux/videodev2.h>

#include "sim/camera.h"

namespace kvz::sim {

FormatConfig discrete_format(std::uint32_t code, std::string description, std::uint32_t flags,
                           std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes,
                           std::vector<Fraction> intervals) {
  // Only the discrete list is filled; sizes.type keeps its default of discrete, so an empty
  // `sizes` gives a format with no frame sizes at all.
  FormatConfig format{.fourcc = code, .description = std::move(description), .flags = flags};
  for (auto [width, height] : sizes) {
    format.sizes.discrete.push_back(
        SizeConfig{width, height, IntervalConfig{.type = IntervalConfig::Type::discrete, .discrete = intervals}});
  }
  return format;
}

void keep_only_size(CameraConfig& config, std::uint32_t width, std::uint32_t height) {
  for (FunctionConfig& function : config.functions) {
    // Every format other than Y16 and MJPG is removed first, which drops the default camera's GREY
    // and YUYV modes; each survivor is then rebuilt with the one size and the 1/30 interval,
    // keeping its fourcc, description and flags.
    std::erase_if(function.formats, [](const FormatConfig& format) {
      return format.fourcc != fourcc('Y', '1', '6', ' ') && format.fourcc != fourcc('M', 'J', 'P', 'G');
    });
    for (FormatConfig& format : function.formats) {
      format = discrete_format(format.fourcc, format.description, format.flags, {{width, height}}, {{1, 30}});
    }
  }
}

// Returns the first function with that interface number, or nullptr; the pointer points into
// config.functions and dangles if that vector later reallocates.
FunctionConfig* find_function(CameraConfig& config, std::uint8_t interface_number) {
  for (FunctionConfig& function : config.functions) {
    if (function.interface_number == interface_number) return &function;
  }
  return nullptr;
}

CameraConfig default_camera(std::string serial) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{{640, 400}, {1280, 800}};
  // uvcvideo lists the fastest interval first.
  const std::vector<Fraction> rates{{1, 30}, {1, 15}};
  // Each call builds a fresh MJPG format, so each function gets its own copy.
  const auto mjpg = [&] {
    return discrete_format(fourcc('M', 'J', 'P', 'G'), "Motion-JPEG", V4L2_FMT_FLAG_COMPRESSED, sizes, rates);
  };

  CameraConfig config;
  config.serial = std::move(serial);

  // Interfaces 0, 2, 4 and 6 are what picture_of maps to depth, pseudo-colour, left and right
  // infrared.
  FunctionConfig depth{.interface_number = 0};
  depth.formats.push_back(discrete_format(fourcc('Y', '1', '6', ' '), "16-bit Greyscale", 0, sizes, rates));

  FunctionConfig colour{.interface_number = 2};
  colour.formats.push_back(mjpg());

  FunctionConfig left{.interface_number = 4};
  left.formats.push_back(mjpg());
  left.formats.push_back(discrete_format(fourcc('G', 'R', 'E', 'Y'), "8-bit Greyscale", 0, {{640, 400}}, {{1, 30}}));

  FunctionConfig right{.interface_number = 6};
  right.formats.push_back(mjpg());
  right.formats.push_back(discrete_format(fourcc('Y', 'U', 'Y', 'V'), "YUYV 4:2:2", 0, {{640, 400}}, {{1, 30}}));

  config.functions = {std::move(depth), std::move(colour), std::move(left), std::move(right)};
  // Calibrated at 640x400, the smallest depth size, with the principal point at the image centre.
  config.intrinsics = Intrinsics{.width = 640, .height = 400, .fx = 400.0f, .fy = 400.0f, .cx = 320.0f, .cy = 200.0f};
  return config;
}

}  // namespace kvz::sim
