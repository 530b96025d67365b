# Where `cmake --install` and the Debian package put the product: the
# executable in bin/, the page extension in a folder of its own under the
# library folder (WebKit loads every module in it), the desktop entry and
# icons under share/. The executable finds the extension from its own place,
# so the layout holds under any prefix.
include(GNUInstallDirs)
set(LQ_INSTALL_EXTENSION_DIR ${CMAKE_INSTALL_LIBDIR}/lumiquart-tool/webview-extension)
file(RELATIVE_PATH LQ_INSTALLED_EXTENSION_FROM_BINDIR
     /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${LQ_INSTALL_EXTENSION_DIR})
