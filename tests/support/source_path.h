// Files of the source tree that tests read (golden files, the npm readers,
// the page's contract, helper scripts), named from the tree's root.
//
// The root's absolute path is compiled into source_path.cpp alone: a macro
// holding it on a whole test target would make every object of that target
// differ between two clones of one commit, and the compiler cache would miss
// them all in each new clone.
#pragma once

#include <string>
#include <string_view>

namespace lq::testing {

// `relative` is a path from the source root, without a leading slash.
std::string source_path(std::string_view relative);

}  // namespace lq::testing
