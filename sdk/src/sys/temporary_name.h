// Names for temporary files beside a file the SDK writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvz::sys {

// The temporary of one call beside `path`: in the same folder, `path`'s file
// name, `marker`, "-" and twelve random letters and digits. The random part
// makes it a name no other run is using, so a temporary created exclusively
// under it belongs to this call even where a run that was killed left its
// own temporary behind. When the file name fits the folder's limit but the
// marks would take it past, the file name is cut (at a character boundary)
// to make room, the marker and the random part kept whole; a file name past
// the limit already is kept, so creating the temporary fails as creating the
// file itself would.
std::string temporary_name(const std::string& path, std::string_view marker);

// The longest file name the folder of `path` takes (pathconf's
// _PC_NAME_MAX), never above NAME_MAX, which FAT and exFAT report (1530) but
// do not hold; NAME_MAX where the folder does not say (one that does not
// exist, for one).
std::size_t folder_name_limit(const std::string& path);

}  // namespace kvz::sys
