#pragma once
// How deeply a TOML text nests its tables and values, measured on the text
// before the TOML reader sees it: the reader recurses once per level of a
// dotted key or a table header without any bound, so a small file of one
// key nested tens of thousands deep would exhaust the stack.

#include <cstddef>
#include <string_view>

namespace station {

// No station configuration comes near this.
inline constexpr std::size_t kMaxConfigNesting = 64;

// True when some value of `text` sits deeper than `bound` levels: each
// segment of a table header or dotted key is one level, and so is each
// array and inline table. Text that is not valid TOML is measured as well as
// it can be; the reader reports its faults afterwards.
bool nests_deeper_than(std::string_view text, std::size_t bound);

}  // namespace station
