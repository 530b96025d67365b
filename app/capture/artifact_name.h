#pragma once
// The name of a snapshot directory or recording file made without an
// explicit destination: "lumiquart-r7x2-{kind}-{local time}-{pid}-{n}".
// `n` comes from one counter for the whole process, shared by every kind,
// so two captures started in the same millisecond never share a name.

#include <string>
#include <string_view>

namespace capture {

// "lumiquart-r7x2-{kind}-{%Y%m%d-%H%M%S-%3f}-{pid}-{counter}"; the counter
// starts at 0 and each call takes the value before its increment.
std::string capture_artifact_name(std::string_view kind);

}  // namespace capture
