/*
 * Tests the stream that body_stream_new builds over a GBytes. Synchronous reads get pieces no
 * larger than max_piece or the caller's buffer. Asynchronous reads are spread over main-loop turns
 * by bytes_per_turn and never complete inside g_input_stream_read_async. Cancelling, closing,
 * dropping the last reference mid-read and overlapping reads each behave as GIO expects. Helpers
 * supply bytes whose release is observable, a private main context that counts turns, and a reader
 * that chains reads the way WebKitGTK does.
 */
#include "app/linux_webview/body_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace webview {
namespace {

std::vector<std::uint8_t> body_bytes(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  // The pattern changes with position, so a lost, doubled or reordered piece changes the bytes
  // received: index 1 gives 31, and index 251 gives (7781 + 1) & 0xFF = 102.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xFF);
  return out;
}

// GBytes over a copy of `data` that notes when it is freed.
GBytes* tracked_bytes(const std::vector<std::uint8_t>& data, bool* freed) {
  // The copy lives on the heap so the GBytes can outlive `data`. The free function deletes the
  // copy and its Owner and sets *freed, letting a test see the moment the stream gave the bytes
  // up.
  auto* copy = new std::vector<std::uint8_t>(data);
  struct Owner {
    std::vector<std::uint8_t>* bytes;
    bool* freed;
  };
  return g_bytes_new_with_free_func(copy->data(), copy->size(),
                                    [](gpointer p) {
                                      auto* owner = static_cast<Owner*>(p);
                                      if (owner->freed != nullptr) *owner->freed = true;
                                      delete owner->bytes;
                                      delete owner;
                                    },
                                    new Owner{copy, freed});
}

GInputStream* stream_over(const std::vector<std::uint8_t>& data, BodyStreamOptions options = {},
                          bool* freed = nullptr) {
  GBytes* bytes = tracked_bytes(data, freed);
  GInputStream* stream = body_stream_new(bytes, options);
  // Drops the test's reference so the stream holds the only one; freed turns true only when the
  // stream lets go.
  g_bytes_unref(bytes);
  return stream;
}

// A main context of the test's own, the thread default while it lives.
struct OwnContext {
  GMainContext* context = g_main_context_new();
  // Made the thread default so the stream's async callbacks are dispatched here and counted by
  // turns_until.
  OwnContext() { g_main_context_push_thread_default(context); }
  ~OwnContext() {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  // Runs turns until `done`; the number of turns, or -1 after `limit`.
  template <class Done>
  int turns_until(Done done, int limit = 100000) {
    int turns = 0;
    while (!done()) {
      if (++turns > limit) return -1;
      // Non-blocking, so a turn with nothing ready still counts; a condition that is already true
      // returns 0 turns.
      g_main_context_iteration(context, FALSE);
    }
    return turns;
  }
};

// Reads the way WebKitGTK reads a scheme answer: read_async into an 8 KiB
// buffer, the next read started from the callback, until the end or a failure.
struct ChainedReader {
  GInputStream* stream;
  std::array<std::uint8_t, 8192> buffer{};
  std::vector<std::uint8_t> received;
  std::vector<gssize> pieces;
  std::string error;
  bool inside_read_async = false;
  bool callback_inside_read_async = false;
  bool done = false;
  std::size_t stop_after = SIZE_MAX;  // pieces; then it reads no more, as a cancelled load

  void start() {
    inside_read_async = true;
    g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, nullptr, on_read, this);
    inside_read_async = false;
  }
  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<ChainedReader*>(data);
    // Set only if the callback runs while start() is still inside read_async, that is, if the
    // stream completed synchronously.
    if (self->inside_read_async) self->callback_inside_read_async = true;
    GError* error = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (n < 0) {
      self->error = error->message;
      g_error_free(error);
      self->done = true;
      return;
    }
    if (n == 0) {
      self->done = true;
      return;
    }
    self->pieces.push_back(n);
    self->received.insert(self->received.end(), self->buffer.begin(), self->buffer.begin() + n);
    // Stopping here leaves the stream with no read pending, as when a load is abandoned.
    if (self->pieces.size() >= self->stop_after) {
      self->done = true;
      return;
    }
    self->start();
  }
};

TEST(BodyStream, SynchronousReadsHandOutPiecesOfAtMostTheLimit) {
  struct Case {
    std::size_t size;
    std::size_t max_piece;
    std::size_t read_size;
  };
  const Case cases[] = {
      {0, 3840, 8192},       {1, 3840, 8192},        {3839, 3840, 8192},    {3840, 3840, 8192},
      {3841, 3840, 8192},    {4'096'016, 3840, 8192}, {10'000, 3840, 1},     {10'000, 3840, 100},
      {10'000, 3840, 3840},  {10'000, 0, 7},          {5'000, 100'000, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " piece " << c.max_piece << " read " << c.read_size);
    const auto data = body_bytes(c.size);
    bool freed = false;
    GInputStream* stream = stream_over(data, {.max_piece = c.max_piece}, &freed);
    std::vector<std::uint8_t> buffer(c.read_size);
    std::vector<std::uint8_t> received;
    for (;;) {
      GError* error = nullptr;
      const gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &error);
      ASSERT_GE(n, 0) << error->message;
      if (n == 0) break;
      // The bound treats a max_piece of 0 as 1, and the loop must still reach the end, so such a
      // stream yields single bytes. With a 1-byte buffer, the buffer is the limit.
      EXPECT_LE(static_cast<std::size_t>(n), std::min(c.read_size, std::max<std::size_t>(c.max_piece, 1)));
      received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(received, data);
    // The stream keeps the bytes alive until its last unref.
    EXPECT_FALSE(freed);
    g_object_unref(stream);
    EXPECT_TRUE(freed);
  }
}

TEST(BodyStream, ChainedAsynchronousReadsFinishWithinTheTurnsBudget) {
  struct Case {
    std::size_t size;
    std::size_t max_piece;
    std::size_t bytes_per_turn;
    int turns;  // of the main loop until the end was read
  };
  // Pieces keep coming until a turn's budget is reached, so the last piece may overshoot: in the
  // 25-byte case, 4 + 4 + 4 = 12 bytes pass the budget of 10. Likewise, 256 KiB a turn is 69
  // pieces of 3,840, or 264,960 bytes. Fifteen turns carry 3,974,400 bytes, and the sixteenth
  // carries the remaining 121,616 and the end.
  const Case cases[] = {
      {0, 3840, 256 << 10, 1},           // the end at once
      {1, 3840, 256 << 10, 1},           // a piece, then the end in the same turn
      {25, 4, 10, 3},                    // 12 bytes, 12 bytes, then 1 byte and the end
      {4'096'016, 3840, 256 << 10, 16},  // a depth render: 256 KiB a turn
      {4'096'016, 3840, 0, 1068},        // one read a turn: 1,067 pieces and the end
      {20'000, 100'000, 1 << 20, 1},     // WebKit's own 8 KiB is the limit then
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " piece " << c.max_piece << " turn " << c.bytes_per_turn);
    OwnContext loop;
    const auto data = body_bytes(c.size);
    GInputStream* stream = stream_over(data, {.max_piece = c.max_piece, .bytes_per_turn = c.bytes_per_turn});
    ChainedReader reader{.stream = stream};
    reader.start();
    EXPECT_FALSE(reader.done);  // never inside read_async
    EXPECT_EQ(loop.turns_until([&] { return reader.done; }), c.turns);
    EXPECT_FALSE(reader.callback_inside_read_async);
    EXPECT_EQ(reader.error, "");
    EXPECT_EQ(reader.received, data);
    // The reader's 8 KiB buffer caps a piece even when max_piece is larger.
    for (const gssize n : reader.pieces) EXPECT_LE(static_cast<std::size_t>(n), std::min<std::size_t>(c.max_piece, 8192));
    g_object_unref(stream);
  }
}

TEST(BodyStream, CancelledClosedAndDroppedStreams) {
  const auto data = body_bytes(10'000);
  {
    SCOPED_TRACE("a read cancelled before its turn fails and takes nothing");
    OwnContext loop;
    GInputStream* stream = stream_over(data);
    GCancellable* cancellable = g_cancellable_new();
    std::array<std::uint8_t, 64> buffer{};
    struct Outcome {
      bool done = false;
      gssize n = 0;
      int code = 0;
    } outcome;
    g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, cancellable,
                              [](GObject* source, GAsyncResult* result, gpointer p) {
                                auto* o = static_cast<Outcome*>(p);
                                GError* error = nullptr;
                                o->n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
                                if (error != nullptr) o->code = error->code;
                                g_clear_error(&error);
                                o->done = true;
                              },
                              &outcome);
    // Cancelled before the loop ever turns, so the read has not been served yet.
    g_cancellable_cancel(cancellable);
    EXPECT_GT(loop.turns_until([&] { return outcome.done; }), 0);
    EXPECT_EQ(outcome.n, -1);
    EXPECT_EQ(outcome.code, G_IO_ERROR_CANCELLED);
    // A fresh reader still gets every byte from the start, because the cancelled read consumed
    // nothing.
    ChainedReader rest{.stream = stream};
    rest.start();
    loop.turns_until([&] { return rest.done; });
    EXPECT_EQ(rest.received, data);
    g_object_unref(cancellable);
    g_object_unref(stream);
  }
  {
    SCOPED_TRACE("a stream closed after a first piece refuses further reads and frees its bytes");
    bool freed = false;
    GInputStream* stream = stream_over(data, {}, &freed);
    std::array<std::uint8_t, 100> buffer{};
    EXPECT_EQ(g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, nullptr), 100);
    EXPECT_TRUE(g_input_stream_close(stream, nullptr, nullptr));
    GError* error = nullptr;
    // After close the stream refuses reads with G_IO_ERROR_CLOSED rather than reporting the end.
    EXPECT_EQ(g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, G_IO_ERROR_CLOSED);
    g_error_free(error);
    g_object_unref(stream);
    EXPECT_TRUE(freed);
  }
  for (const std::size_t stop_after : {std::size_t{1}, SIZE_MAX}) {
    SCOPED_TRACE(::testing::Message() << "a stream its owner drops while a read waits still answers it, then goes; "
                                    << "the reader stops after " << stop_after << " pieces");
    OwnContext loop;
    bool freed = false;
    GInputStream* stream = stream_over(data, {}, &freed);
    ChainedReader reader{.stream = stream, .stop_after = stop_after};
    reader.start();
    // The pending read's reference keeps the stream and its bytes alive; the bytes go only after
    // the read chain finishes.
    g_object_unref(stream);  // only the pending read keeps it now
    EXPECT_FALSE(freed);
    EXPECT_GT(loop.turns_until([&] { return reader.done; }), 0);
    // Default options hand out 3,840 bytes a piece, so stopping after one piece leaves exactly
    // that much received.
    const std::size_t expected = stop_after == 1 ? 3840 : data.size();
    EXPECT_EQ(reader.received, std::vector<std::uint8_t>(data.begin(), data.begin() + expected));
    EXPECT_TRUE(freed);
    // No pending work on the context means the stream left nothing scheduled behind it, even when
    // the reader stopped early.
    EXPECT_FALSE(g_main_context_pending(loop.context));  // no source left behind
  }
  {
    SCOPED_TRACE("a second read while one waits is refused by GIO");
    OwnContext loop;
    GInputStream* stream = stream_over(data);
    ChainedReader first{.stream = stream};
    first.start();
    std::array<std::uint8_t, 16> buffer{};
    GError* error = nullptr;
    // GIO itself refuses an overlapping read with G_IO_ERROR_PENDING. The waiting chain is not
    // disturbed and still gets all the data.
    EXPECT_EQ(g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, G_IO_ERROR_PENDING);
    g_error_free(error);
    loop.turns_until([&] { return first.done; });
    EXPECT_EQ(first.received, data);
    g_object_unref(stream);
  }
}

}  // namespace
}  // namespace webview
