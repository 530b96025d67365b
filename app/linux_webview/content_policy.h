#pragma once
// The page's content-security policy: only its own origin, except that the
// named frame schemes may be fetched and shown as images.

#include <string>
#include <vector>

namespace webview {

// "default-src 'self'; connect-src 'self' s: s://localhost; img-src 'self'
// data: blob: s: s://localhost; style-src 'self' 'unsafe-inline'" for each
// frame scheme s, in order. "s://localhost" is the host form by which the
// page reaches a custom scheme.
std::string content_security_policy(const std::vector<std::string>& frame_schemes);

}  // namespace webview
