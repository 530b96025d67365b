#pragma once
// Where this build put the page extension. Kept in its own small object:
// the path names the build folder, and an object that holds it differs in
// every clone, so the compiler cache can never reuse it.

namespace webview {

const char* built_extension_dir();

}  // namespace webview
