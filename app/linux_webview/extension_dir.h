#pragma once
// Where this program looks for the page extension: beside its installed
// executable, and where this build put it. Kept in its own small object: the
// build folder's path differs in every clone, so an object that holds it can
// never come from the compiler cache.

#include "app/linux_webview/extension_lookup.h"

namespace webview {

ExtensionPlaces extension_places();

}  // namespace webview
