#pragma once
// The C locale's white space, without the locale lookup (and the undefined
// behaviour on negative chars) of std::isspace.

namespace station::deploy {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace station::deploy
