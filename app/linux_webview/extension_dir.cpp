#include "app/linux_webview/extension_dir.h"

namespace webview {

const char* built_extension_dir() { return LQ_WEBVIEW_EXTENSION_DIR; }

}  // namespace webview
