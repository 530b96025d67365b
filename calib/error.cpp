/*
 * Turns each CalibError variant into its user-facing sentence with fmt, by visiting the variant
 * with one overload per alternative. Doubles in the mesh errors go through plain_decimal, so huge
 * or tiny values print without exponents. calib_error_text is to_text except that a SolveFailed
 * yields its bare message.
 */
#include "calib/error.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace calib {

std::string plain_decimal(double value) {
  // NaN and the infinities have no fixed form, so they get fixed words before to_chars is reached.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The longest fixed form of a double (1e308 or 5e-324) fits in ~330 chars.
  char buffer[400];
  // Fixed format with no precision gives the shortest digits that read back to the same double:
  // 1e20 prints as 100000000000000000000 and 0.1 as 0.1.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

namespace {

// Visitor for std::visit, which needs an overload for every alternative of CalibError, so an
// alternative added without one here fails to compile.
struct Render {
  std::string operator()(const GrayscaleSizeMismatch& e) const {
    return fmt::format("Grayscale image size mismatch: width {} × height {} needs {} bytes, but only {} bytes are present",
                       e.width, e.height, e.needed, e.present);
  }
  std::string operator()(const InvalidGrayscaleSize& e) const {
    return fmt::format("Invalid grayscale image size: {} × {}", e.width, e.height);
  }
  std::string operator()(const InvalidBoardPattern& e) const {
    return fmt::format("Invalid board pattern: inner corners must be at least 2 columns × 2 rows, got {} × {}", e.cols,
                       e.rows);
  }
  std::string operator()(const ChessboardNotDetected& e) const {
    return fmt::format("Chessboard not detected: {} × {} inner corners, {}", e.cols, e.rows, e.reason);
  }
  std::string operator()(const ImageRead& e) const { return fmt::format("Image read failed: {}: {}", e.path, e.source); }
  std::string operator()(const IniMissingKey& e) const {
    return fmt::format(
        "[{}] is missing {}: no default will be filled in for you (a default focal length would go straight into "
        "stereo matching)",
        e.section, e.key);
  }
  std::string operator()(const IniNotANumber& e) const {
    return fmt::format("[{}] {} is not a valid number: \"{}\"", e.section, e.key, e.value);
  }
  std::string operator()(const MeshWordCount& e) const {
    return fmt::format("Wrong mesh logical word count: expected {} (33 × 33 × 2), got {}", e.expected, e.got);
  }
  std::string operator()(const MeshRead& e) const { return fmt::format("Mesh read failed: {}: {}", e.path, e.source); }
  std::string operator()(const MeshWrite& e) const { return fmt::format("Mesh write failed: {}: {}", e.path, e.source); }
  std::string operator()(const MeshValueNotFinite& e) const {
    // The value goes through plain_decimal rather than fmt's own double formatting, so a value
    // such as 1e30 is written out in digits.
    return fmt::format("Mesh value is not finite: {}", plain_decimal(e.value));
  }
  std::string operator()(const MeshValueOutOfRange& e) const {
    return fmt::format("Mesh value {} exceeds the S13.10 fixed-point range (encoded {}, allowed ±2^23)",
                       plain_decimal(e.value), plain_decimal(e.encoded));
  }
  std::string operator()(const PackageWrite& e) const {
    return fmt::format("Deployable package write failed: {}: {}", e.path, e.source);
  }
  std::string operator()(const InsufficientPoses& e) const {
    return fmt::format(
        "Only {} usable calibration poses, fewer than [calibration].min_pairs = {}: no deployable package is produced",
        e.usable, e.min_pairs);
  }
  std::string operator()(const SolveFailed& e) const {
    return fmt::format("Calibration solve did not converge: {}", e.message);
  }
};

}  // namespace

std::string to_text(const CalibError& error) { return std::visit(Render{}, error); }

std::string calib_error_text(const CalibError& error) {
  // Only SolveFailed is special-cased; its message is returned unchanged, without the prefix
  // Render adds.
  if (const auto* solve = std::get_if<SolveFailed>(&error)) return solve->message;
  return to_text(error);
}

}  // namespace calib
