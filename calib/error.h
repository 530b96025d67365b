#pragma once
// The calibration engine's one error type. Every variant renders as one
// complete sentence that names what failed and the numbers that matter; the
// callers show these sentences to the user behind a prefix of their own.

#include <cstdint>
#include <string>
#include <variant>

namespace calib {

struct GrayscaleSizeMismatch {
  std::uint64_t width = 0, height = 0, needed = 0, present = 0;
};
struct InvalidGrayscaleSize {
  std::uint64_t width = 0, height = 0;
};
struct InvalidBoardPattern {
  std::uint64_t cols = 0, rows = 0;
};
struct ChessboardNotDetected {
  std::uint64_t cols = 0, rows = 0;
  std::string reason;
};
struct ImageRead {
  std::string path;
  std::string source;  // the picture codec's own description
};
struct IniMissingKey {
  std::string section, key;
};
struct IniNotANumber {
  std::string section, key, value;
};
struct MeshWordCount {
  std::uint64_t expected = 0, got = 0;
};
struct MeshRead {
  std::string path;
  std::string source;  // "{system message} (os error N)"
};
struct MeshWrite {
  std::string path;
  std::string source;
};
struct MeshValueNotFinite {
  double value = 0;
};
struct MeshValueOutOfRange {
  double value = 0, encoded = 0;
};
struct PackageWrite {
  std::string path;
  std::string source;
};
struct InsufficientPoses {
  std::uint64_t usable = 0, min_pairs = 0;
};
struct SolveFailed {
  std::string message;
};

using CalibError =
    std::variant<GrayscaleSizeMismatch, InvalidGrayscaleSize, InvalidBoardPattern, ChessboardNotDetected, ImageRead,
                 IniMissingKey, IniNotANumber, MeshWordCount, MeshRead, MeshWrite, MeshValueNotFinite,
                 MeshValueOutOfRange, PackageWrite, InsufficientPoses, SolveFailed>;

// The full sentence of the error.
std::string to_text(const CalibError& error);

// The sentence, except for SolveFailed, whose message comes without the
// "Calibration solve did not converge: " prefix (the solver searches it for
// OpenCV's conditioning marker).
std::string calib_error_text(const CalibError& error);

// Plain decimal notation, never an exponent, with the fewest digits that
// read back to the same value.
std::string plain_decimal(double value);

}  // namespace calib
