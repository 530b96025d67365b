/*
 * Adapts the window layer's command and scheme types to the shell's. invocation_from_call moves a
 * CommandCall's command, arguments and state registry into an Invocation. It also wraps the page
 * and the responder in two closures: one turns a channel argument into a ProgressSink, the other
 * maps the shell's reply variant back onto the layer's. frame_protocol_handler returns a handler
 * that moves each request onto the executor's blocking pool and serves it from the NativeState's
 * live session.
 */
#include "app/shell/window/webview_invocation.h"

#include "app/linux_webview/channel.h"
#include "app/shell/frame_request.h"
#include "app/shell/native_state.h"
#include "app/station/source/runtime.h"
#include "base/result.h"

namespace shell {
namespace {

// Each getter yields null when the call carried no registry or the registry holds no object of
// that type.
class RegistryLookup final : public StateLookup {
 public:
  explicit RegistryLookup(std::shared_ptr<webview::StateRegistry> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<NativeState> native_state() const override { return find<NativeState>(); }
  std::shared_ptr<StationRuntime> station_runtime() const override { return find<StationRuntime>(); }
  std::shared_ptr<CameraLink> camera_link() const override { return find<CameraLink>(); }

 private:
  template <class T>
  std::shared_ptr<T> find() const {
    return registry_ ? registry_->get<T>() : nullptr;
  }
  std::shared_ptr<webview::StateRegistry> registry_;
};

// JsonReply and BytesReply map to their layer counterparts; the remaining alternative,
// RejectReply, becomes an ErrorReply carrying its JSON.
webview::Reply to_layer_reply(CommandReply&& reply) {
  if (auto* json = std::get_if<JsonReply>(&reply)) return webview::JsonReply{std::move(json->json)};
  if (auto* bytes = std::get_if<BytesReply>(&reply)) return webview::BytesReply{std::move(bytes->bytes)};
  return webview::ErrorReply{std::move(std::get<RejectReply>(reply).json)};
}

}  // namespace

Invocation invocation_from_call(webview::CommandCall&& call) {
  Invocation invocation;
  invocation.command = std::move(call.command);
  invocation.args = std::move(call.args);
  invocation.states = std::make_shared<RegistryLookup>(std::move(call.state));
  // Accepts only an object with exactly one member named "__lqChannel": {"__lqChannel": 7} opens
  // channel 7, while a bare number or an object with a second member fails with the "invalid type"
  // text. The id must parse as u64, and a missing page is reported only after the id is checked.
  invocation.read_channel = [page = call.page](const base::json::Value& value)
      -> std::expected<ProgressSink, std::string> {
    const auto it = value.is_object() && value.size() == 1 ? value.find("__lqChannel") : value.end();
    if (it == value.end()) {
      return std::unexpected("invalid type: " + base::json::describe(value) + ", expected a channel");
    }
    auto id = base::json::as_u64(*it);
    if (!id) return std::unexpected(id.error().message);
    if (!page) return std::unexpected(std::string("the call has no page to send to"));
    webview::Channel channel(page, *id);
    // Each sink holds its own copy of the channel; the lambda is mutable so that copy's send can
    // be called.
    return ProgressSink([channel](const base::json::Ordered& message) mutable { channel.send(message); });
  };
  invocation.respond = [responder = std::move(call.responder)](CommandReply reply) mutable {
    responder.reply(to_layer_reply(std::move(reply)));
  };
  return invocation;
}

webview::SchemeHandler frame_protocol_handler(std::shared_ptr<webview::StateRegistry> registry,
                                              base::Executor& runtime) {
  // runtime is captured by reference, so the executor must outlive every handler returned here and
  // every task it spawns.
  return [registry = std::move(registry), &runtime](webview::SchemeRequest request,
                                                    webview::SchemeResponder responder) {
    // The responder moves into shared ownership, which the task's closure then copies.
    auto shared = std::make_shared<webview::SchemeResponder>(std::move(responder));
    runtime.spawn_blocking([registry, url = std::move(request.url), shared] {
      const auto state = registry->get<NativeState>();
      // Registered before the window exists, so before any request.
      LQ_INVARIANT(state != nullptr);
      // Runs on a blocking-pool thread, and the response fields are moved into the layer's
      // SchemeResponse there.
      FrameResponse response = serve_frame_request(*state->live_session, url);
      shared->respond(webview::SchemeResponse{response.status, std::move(response.headers), std::move(response.body)});
    });
  };
}

}  // namespace shell
