#pragma once
// Hole filling: rounds in which each invalid pixel takes the upper median of
// its valid eight neighbours when they agree within a spread. A pixel filled
// in one round serves as a neighbour only in the next, so a hole closes from
// its border inwards.

#include <cstdint>
#include <vector>

namespace depth {

// Runs up to `rounds` rounds over the packed `image` of width × height,
// stopping at the first round that changes nothing; `work` is the second
// buffer. Does nothing when the image is not width × height values.
void fill_holes(std::vector<std::uint16_t>& image, std::vector<std::uint16_t>& work, std::uint32_t width,
                std::uint32_t height, std::uint16_t rounds, std::uint16_t delta_mm);

}  // namespace depth
