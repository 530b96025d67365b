#pragma once
// The body of a custom-scheme answer, as WebKitGTK reads it.
//
// WebKitGTK 2.50 reads an answer's stream with read_async into an 8 KiB
// buffer and sends each piece to the web process as one IPC message. A
// message over 4 KiB travels out of line, in a shared-memory file of its own
// that both processes create or map, copy and unmap (a TLB shootdown each
// time): about 0.5 ms a piece on a busy machine, a quarter of a second for a
// 4 MB depth render. A smaller piece travels inside the socket message. GIO's
// own streams also finish every read_async on a later turn of the main loop,
// one turn per piece.
//
// This stream hands out pieces that travel inside the message and finishes
// the reads WebKit chains from its callback within one turn of the loop, up
// to a budget of bytes a turn, so the window's other sources still run
// between the turns of a large body.

#include <gio/gio.h>

#include <cstddef>

namespace webview {

struct BodyStreamOptions {
  // The most bytes one read hands out. WebKit's IPC carries a message of up
  // to 4,096 bytes, its own header and the task's identifiers included,
  // inside the socket; a larger one goes through shared memory.
  std::size_t max_piece = 3840;
  // The bytes the reads of one turn of the main loop hand out, at least one
  // read a turn.
  std::size_t bytes_per_turn = std::size_t{256} << 10;
};

// A new stream over `bytes`; the stream holds its own reference. The caller
// owns the returned reference. Asynchronous reads finish on the thread-default
// main context of the thread that started them, never inside read_async;
// a cancelled read fails with G_IO_ERROR_CANCELLED and consumes nothing.
GInputStream* body_stream_new(GBytes* bytes, BodyStreamOptions options = {});

}  // namespace webview
