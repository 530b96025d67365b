// The page side of the bridge, injected at document start into the top
// frame of our own origin only. It exposes one frozen object,
// window.__LQ_WEBVIEW__, and two fixed functions through which the backend
// settles calls and delivers channel messages (always as JSON text
// arguments, never as script source).
#include <string>

#include "app/linux_webview/app_core.h"

namespace webview::detail {
namespace {

constexpr const char* kScript = R"JS((function () {
  "use strict";
  var KEY = "@KEY@";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.lq;
  if (!handler || window.__LQ_WEBVIEW__) return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var pending = new Map();
  var channels = new Map();
  var nextCall = 1;
  var nextChannel = 1;
  var collecting = null;

  function decodeBytes(text) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text).buffer;
    var binary = atob(text);
    var out = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out.buffer;
  }

  class Channel {
    constructor(onmessage) {
      Object.defineProperty(this, "id", { value: nextChannel++, enumerable: true });
      this.onmessage = typeof onmessage === "function" ? onmessage : null;
      channels.set(this.id, this);
    }
    toJSON() {
      if (collecting) collecting.push(this.id);
      return { __lqChannel: this.id };
    }
  }
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var used = [];
      var text;
      collecting = used;
      try {
        text = stringify({ key: KEY, id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (error) {
        reject(error);
        return;
      } finally {
        collecting = null;
      }
      pending.set(id, { resolve: resolve, reject: reject, channels: used });
      post(text);
    });
  }

  function settle(id, envelope, base64) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    for (var i = 0; i < call.channels.length; i++) channels.delete(call.channels[i]);
    var reply;
    try {
      reply = parse(envelope);
    } catch (error) {
      call.reject(error);
      return;
    }
    if (reply.ok) {
      if (reply.bytes === true) {
        var bytes;
        try {
          bytes = typeof base64 === "string" ? decodeBytes(base64) : base64;
        } catch (error) {
          call.reject(error);
          return;
        }
        call.resolve(bytes);
      } else {
        call.resolve(reply.value);
      }
    } else {
      call.reject(reply.error);
    }
  }

  function deliver(channelId, message) {
    var channel = channels.get(channelId);
    if (!channel || typeof channel.onmessage !== "function") return;
    var value;
    try {
      value = parse(message);
    } catch (error) {
      return;
    }
    try {
      channel.onmessage(value);
    } catch (error) {
      console.error(error);
    }
  }

  function convertFileSrc(path, scheme) {
    return String(scheme) + "://localhost/" + encodeURIComponent(String(path));
  }

  function command(name) {
    return function () { return invoke(name, {}); };
  }

  var api = Object.freeze({
    invoke: invoke,
    Channel: Channel,
    convertFileSrc: convertFileSrc,
    dialog: Object.freeze({
      open: function (options) { return invoke("lq.dialog.open", { options: options || {} }); },
      save: function (options) { return invoke("lq.dialog.save", { options: options || {} }); }
    }),
    byteReplies: command("lq.byte_replies"),
    window: Object.freeze({
      minimize: command("lq.window.minimize"),
      toggleMaximize: command("lq.window.toggle_maximize"),
      close: command("lq.window.close"),
      startDragging: command("lq.window.start_dragging")
    })
  });
  var fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "__LQ_WEBVIEW__", Object.assign({ value: api }, fixed));
  Object.defineProperty(window, "__lqSettle", Object.assign({ value: settle }, fixed));
  Object.defineProperty(window, "__lqDeliver", Object.assign({ value: deliver }, fixed));
})();
)JS";

}  // namespace

std::string bridge_script(const std::string& key) {
  std::string out = kScript;
  const std::string marker = "@KEY@";
  out.replace(out.find(marker), marker.size(), key);  // the key is hexadecimal: nothing to escape
  return out;
}

}  // namespace webview::detail
