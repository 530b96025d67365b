/*
 * Joins the compiled-in source root and the relative path with one slash.
 */
#include "tests/support/source_path.h"

namespace lq::testing {

std::string source_path(std::string_view relative) {
  std::string path = LQ_SOURCE_ROOT;
  path += '/';
  path += relative;
  return path;
}

}  // namespace lq::testing
