/*
 * Presents a GBytes as a GInputStream that hands out at most max_piece bytes per read.
 * Asynchronous reads are served from an idle source on the caller's thread-default context instead
 * of at once. read_async records the single pending read and schedules a source if none is
 * scheduled or running. serve_turn answers that read and any read its callback starts, until the
 * turn's byte budget is spent or a read returns nothing; a read still pending keeps the source
 * alive for another turn. Each answer is a small GAsyncResult carrying the count or the error,
 * which read_finish turns back into the stream's result.
 */
#include "app/linux_webview/body_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

// GObject types need C names that are unique in the process: the "Lq" prefix.
struct LqBodyReadResult {
  // The answer to one asynchronous read. It holds a reference to the stream and either a count or
  // an error, both released in finalize.
  GObject parent;
  GObject* source;
  gpointer user_data;
  gssize count;
  GError* error;
};
struct LqBodyReadResultClass {
  GObjectClass parent_class;
};

struct LqBodyStream {
  GInputStream parent;
  GBytes* bytes;
  gsize offset;
  gsize max_piece;
  gsize bytes_per_turn;
  // The read_async waiting for its turn; GIO lets a stream have one at a time.
  gboolean has_pending;
  void* pending_buffer;
  gsize pending_count;
  GCancellable* pending_cancellable;
  GAsyncReadyCallback pending_callback;
  gpointer pending_user_data;
  // A source is attached that serves pending reads, and whether it is
  // serving them now (a read started from a callback then waits for the loop).
  gboolean turn_scheduled;
  gboolean serving;
};
struct LqBodyStreamClass {
  GInputStreamClass parent_class;
};

namespace {

GType lq_body_read_result_get_type();
GType lq_body_stream_get_type();
void lq_body_read_result_iface_init(GAsyncResultIface* iface);

G_DEFINE_TYPE_WITH_CODE(LqBodyReadResult, lq_body_read_result, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_ASYNC_RESULT, lq_body_read_result_iface_init))
G_DEFINE_TYPE(LqBodyStream, lq_body_stream, G_TYPE_INPUT_STREAM)

LqBodyReadResult* as_result(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, lq_body_read_result_get_type(), LqBodyReadResult);
}
LqBodyStream* as_stream(gpointer p) { return G_TYPE_CHECK_INSTANCE_CAST(p, lq_body_stream_get_type(), LqBodyStream); }

void lq_body_read_result_init(LqBodyReadResult*) {}

void lq_body_read_result_finalize(GObject* object) {
  LqBodyReadResult* self = as_result(object);
  g_clear_object(&self->source);
  g_clear_error(&self->error);
  G_OBJECT_CLASS(lq_body_read_result_parent_class)->finalize(object);
}

void lq_body_read_result_class_init(LqBodyReadResultClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = lq_body_read_result_finalize;
}

void lq_body_read_result_iface_init(GAsyncResultIface* iface) {
  iface->get_user_data = [](GAsyncResult* result) -> gpointer { return as_result(result)->user_data; };
  iface->get_source_object = [](GAsyncResult* result) -> GObject* {
    // GAsyncResult callers expect a new reference from get_source_object, hence the ref.
    return G_OBJECT(g_object_ref(as_result(result)->source));
  };
  // These results carry no source tag, so every tag check fails.
  iface->is_tagged = [](GAsyncResult*, gpointer) -> gboolean { return FALSE; };
}

// Copies the next piece into `buffer`; 0 at the end.
gsize take_piece(LqBodyStream* self, void* buffer, gsize count) {
  gsize size = 0;
  const auto* data = static_cast<const guint8*>(g_bytes_get_data(self->bytes, &size));
  // The piece is the smallest of the request, max_piece and what remains. With size 10, offset 8,
  // count 100 and max_piece 4, n is 2; at the end n is 0. The offset only grows by n, so size -
  // offset never goes below zero.
  const gsize n = std::min({count, self->max_piece, size - self->offset});
  if (n > 0) std::memcpy(buffer, data + self->offset, n);
  self->offset += n;
  return n;
}

gssize read_now(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  // A cancelled read fails with -1 and the error, and consumes nothing.
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  return static_cast<gssize>(take_piece(as_stream(stream), buffer, count));
}

// Serves the pending read and those its callbacks start, up to the turn's
// budget; a read that hands out nothing (the end, a failure) ends the turn.
gboolean serve_turn(gpointer data) {
  LqBodyStream* self = as_stream(data);
  // While this is set, a read_async from a callback only records its read instead of attaching a
  // second source.
  self->serving = TRUE;
  gsize handed = 0;
  bool more = true;
  while (self->has_pending && more) {
    // Cleared before the callback, because the callback may start the next read, which sets it
    // again.
    self->has_pending = FALSE;
    // Takes over the reference that read_async took on the cancellable.
    GCancellable* cancellable = std::exchange(self->pending_cancellable, nullptr);
    auto* result = as_result(g_object_new(lq_body_read_result_get_type(), nullptr));
    result->source = G_OBJECT(g_object_ref(self));
    result->user_data = self->pending_user_data;
    result->count = read_now(G_INPUT_STREAM(self), self->pending_buffer, self->pending_count, cancellable,
                             &result->error);
    // The loop continues only while reads hand out bytes and the total stays below the budget.
    // With bytes_per_turn 8 and pieces of 4, the first read leaves 4 handed; the second reaches 8
    // and ends the turn, and any read its callback starts waits for the next turn. A count of 0 or
    // -1 ends the turn at once.
    more = result->count > 0 && (handed += static_cast<gsize>(result->count)) < self->bytes_per_turn;
    self->pending_callback(G_OBJECT(self), G_ASYNC_RESULT(result), self->pending_user_data);
    // The result outlives this only if the callback took its own reference.
    g_object_unref(result);
    g_clear_object(&cancellable);
  }
  self->serving = FALSE;
  // While a read is pending the source stays attached and turn_scheduled stays TRUE, so read_async
  // will not attach another.
  self->turn_scheduled = self->has_pending;
  return self->has_pending ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void read_async(GInputStream* stream, void* buffer, gsize count, int io_priority, GCancellable* cancellable,
                GAsyncReadyCallback callback, gpointer user_data) {
  LqBodyStream* self = as_stream(stream);
  self->has_pending = TRUE;
  self->pending_buffer = buffer;
  self->pending_count = count;
  self->pending_cancellable = cancellable != nullptr ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr;
  self->pending_callback = callback;
  self->pending_user_data = user_data;
  // A turn that is running or already attached will pick up the recorded read.
  if (self->serving || self->turn_scheduled) return;
  self->turn_scheduled = TRUE;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, io_priority);
  // The source holds a stream reference, so the stream lives until the source is destroyed.
  g_source_set_callback(source, serve_turn, g_object_ref(self), g_object_unref);
  // The thread-default context, so callbacks run in the context of the thread that started the
  // read.
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  g_source_unref(source);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  LqBodyReadResult* read = as_result(result);
  if (read->error != nullptr) {
    // The error is copied, so the result still owns its own copy for finalize.
    g_propagate_error(error, g_error_copy(read->error));
    return -1;
  }
  return read->count;
}

void lq_body_stream_init(LqBodyStream*) {}

void lq_body_stream_finalize(GObject* object) {
  LqBodyStream* self = as_stream(object);
  g_clear_pointer(&self->bytes, g_bytes_unref);
  g_clear_object(&self->pending_cancellable);
  G_OBJECT_CLASS(lq_body_stream_parent_class)->finalize(object);
}

void lq_body_stream_class_init(LqBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = lq_body_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = read_now;
  // Closing releases nothing; the bytes are freed when the stream is finalised.
  stream->close_fn = [](GInputStream*, GCancellable*, GError**) -> gboolean { return TRUE; };
  stream->read_async = read_async;
  stream->read_finish = read_finish;
}

}  // namespace

namespace webview {

// The stream takes its own reference to `bytes`, and the caller keeps its own.
GInputStream* body_stream_new(GBytes* bytes, BodyStreamOptions options) {
  LqBodyStream* self = as_stream(g_object_new(lq_body_stream_get_type(), nullptr));
  self->bytes = g_bytes_ref(bytes);
  // A max_piece of 0 is raised to 1, since otherwise every read would hand out nothing and look
  // like the end of the stream.
  self->max_piece = std::max<gsize>(options.max_piece, 1);
  self->bytes_per_turn = options.bytes_per_turn;
  return G_INPUT_STREAM(self);
}

}  // namespace webview
