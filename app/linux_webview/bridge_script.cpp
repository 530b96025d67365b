// The page side of the bridge, injected at document start into the top
// frame of our own origin only. It exposes one frozen object,
// window.__LQ_WEBVIEW__, and two fixed functions through which the backend
// settles calls and delivers channel messages (always as JSON text
// arguments, never as script source).
//
// Page scripts share this realm and may redefine any built-in after we
// start: the key only ever meets primitive string concatenation and the
// handler's bound postMessage, never an object a script could hook (a
// user toJSON sees the arguments alone). Every document draws its own nonce;
// answers name it, and those for another document are dropped.
#include <string>

#include "app/linux_webview/app_core.h"

namespace webview::detail {
namespace {

// The template holds the @KEY@ marker once. The script caches postMessage, JSON, Promise and its
// maps first, so page code that redefines them later changes nothing. It defines nothing when the
// lq handler is missing or the API already exists. DOC pads four random 32-bit words to 8 hex
// digits each by adding 2^32 and dropping the leading 1 (0x1a gives "0000001a"), 32 digits in all.
// The surrogate pattern only matches an escape preceded by an even run of backslashes, which $1
// keeps, so an escaped backslash followed by "ud" text is left alone.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  var KEY = "@KEY@";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.lq;
  if (!handler || window.__LQ_WEBVIEW__) return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var Promise_ = Promise;
  var pending = new Map();
  var channels = new Map();
  var nextCall = 1;
  var nextChannel = 1;
  var collecting = null;
  var DOC = (function () {
    var words = crypto.getRandomValues(new Uint32Array(4));
    var out = "";
    for (var i = 0; i < words.length; i++) out += (words[i] + 0x100000000).toString(16).slice(1);
    return out;
  })();
  // JSON.stringify writes a lone UTF-16 surrogate as a \udXXX escape (a
  // paired one stays raw text), and the backend's reader refuses it: make
  // the text well formed, as U+FFFD, so every call reaches the backend.
  var loneSurrogate = /(?<!\\)((?:\\\\)*)\\ud[89a-f][0-9a-f]{2}/g;
  function wellFormed(json) {
    return json.indexOf("\\ud") === -1 ? json : json.replace(loneSurrogate, "$1\\ufffd");
  }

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

  // `into`: an ArrayBuffer the page has done with, offered to hold a byte
  // reply of exactly its size, whose pages are then already written.
  function invoke(cmd, args, into) {
    return new Promise_(function (resolve, reject) {
      var id = nextCall++;
      var used = [];
      var head;
      var text;
      collecting = used;
      try {
        // The arguments alone go through stringify; the envelope around
        // them is concatenated, so nothing a page script hooks sees the key.
        text = stringify(args === undefined ? {} : args);
        if (typeof text !== "string") text = "null";
        head = '{"key":"' + KEY + '","doc":"' + DOC + '","id":' + id + ',"cmd":' + wellFormed(stringify(String(cmd))) + "}";
      } catch (error) {
        reject(error);
        return;
      } finally {
        collecting = null;
      }
      pending.set(id, { resolve: resolve, reject: reject, channels: used, into: into });
      post(head + "\n" + wellFormed(text));
    });
  }

  function settle(doc, id, envelope, base64) {
    if (doc !== DOC) return;  // an answer for an earlier document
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

  // The buffer a pending call offered for its bytes; the page extension
  // checks it is a plain ArrayBuffer of the reply's size before using it.
  function reusable(doc, id) {
    if (doc !== DOC) return null;
    var call = pending.get(id);
    return call && call.into !== undefined ? call.into : null;
  }

  function deliver(doc, channelId, message) {
    if (doc !== DOC) return;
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
  Object.defineProperty(window, "__lqReusable", Object.assign({ value: reusable }, fixed));
})();
)JS";

}  // namespace

// Returns the injected script with the key set. Each call it posts is a head line (key, doc, a
// call id counting from 1, and the command), then a newline, then the argument JSON.
// Channel.toJSON records every channel stringified into a call's arguments. settle drops exactly
// those channels once that call is answered, on success or error, so later messages to them are
// ignored. A byte reply is decoded from base64 text, or resolved as given when it is not a string.
std::string bridge_script(const std::string& key) {
  std::string out = kScript;
  const std::string marker = "@KEY@";
  // find must succeed, so kScript has to keep the marker; only its first occurrence is replaced,
  // and the key lands inside a double-quoted JavaScript string.
  out.replace(out.find(marker), marker.size(), key);  // the key is hexadecimal: nothing to escape
  return out;
}

}  // namespace webview::detail
