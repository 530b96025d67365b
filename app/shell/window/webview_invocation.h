#pragma once
// The window layer's calls and scheme requests, handed to the shell: a
// CommandCall becomes an Invocation, a kvzframe request becomes one task on
// the blocking pool.

#include <memory>

#include "app/linux_webview/command.h"
#include "app/linux_webview/scheme.h"
#include "app/linux_webview/state_registry.h"
#include "app/shell/invocation.h"
#include "base/executor.h"

namespace shell {

Invocation invocation_from_call(webview::CommandCall&& call);

// frame_protocol_handler: each request runs serve_frame_request on one task
// of the runtime's blocking pool, answering through the responder there.
webview::SchemeHandler frame_protocol_handler(std::shared_ptr<webview::StateRegistry> registry,
                                              base::Executor& runtime);

}  // namespace shell
