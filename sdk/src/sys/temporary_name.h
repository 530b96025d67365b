// Names for temporary files beside a file the SDK writes.
#pragma once

#include <string>

namespace kvz::sys {

// `stem`, "-" and twelve random letters and digits: a name no other run is
// using, so a temporary created exclusively under it belongs to this call
// even where a run that was killed left its own temporary behind.
std::string temporary_name(const std::string& stem);

}  // namespace kvz::sys
