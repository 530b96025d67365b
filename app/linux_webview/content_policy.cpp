/*
 * Builds the policy by adding, for each frame scheme, its bare scheme source and its localhost
 * origin to both connect-src and img-src.
 */
#include "app/linux_webview/content_policy.h"

namespace webview {

std::string content_security_policy(const std::vector<std::string>& frame_schemes) {
  std::string frames;
  for (const auto& s : frame_schemes) frames += " " + s + ": " + s + "://localhost";
  return "default-src 'self'; connect-src 'self'" + frames + "; img-src 'self' data: blob:" + frames +
         "; style-src 'self' 'unsafe-inline'";
}

}  // namespace webview
