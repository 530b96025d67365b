/*
 * Drives libpng to write a non-interlaced PNG into an FdSink, one row at a time, taking each row
 * from the caller's filler. A libpng error reaches on_error, which copies the message and
 * long-jumps back to the setjmp in encode_guarded. Output goes through on_write into the sink. A
 * sink failure sets write_failed and is raised as a libpng error, so the caller can report the
 * sink's system text instead of libpng's. WriteStruct frees libpng's structures on every return.
 */
#include "app/capture/png_encoder.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <limits>
#include <vector>

namespace capture {
namespace {

// What the callbacks leave for the caller. Plain data only: libpng jumps
// over every frame between its error and our setjmp.
struct PngContext {
  FdSink* sink = nullptr;
  bool write_failed = false;
  // A fixed array needs no destructor to survive the long jump; snprintf truncates a message at
  // 255 characters.
  char message[256] = {};
};

void on_error(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(context->message, sizeof context->message, "%s", message != nullptr ? message : "unknown error");
  png_longjmp(png, 1);
}

// Warnings are dropped.
void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t size) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  if (!context->sink->append(std::span<const std::uint8_t>(data, size))) {
    context->write_failed = true;
    png_error(png, "write failed");
  }
}

// Nothing to do here: sink.finish flushes and syncs once the image is complete.
void on_flush(png_structp) {}

struct WriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Passes a null info pointer when the info struct was never created.
  ~WriteStruct() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

void write_rows(png_structp png, png_infop info, const PngLayout& layout, const PngRowFiller& fill_row,
                std::span<std::uint8_t> row) {
  png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    fill_row(y, row);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
}

// False when libpng jumped back from an error. Nothing in this frame is
// touched after setjmp, so the jump clobbers nothing.
bool encode_guarded(png_structp png, png_infop info, const PngLayout& layout, const PngRowFiller& fill_row,
                    std::span<std::uint8_t> row) {
  // setjmp returns nonzero when png_longjmp in on_error lands here.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  write_rows(png, info, layout, fill_row, row);
  return true;
}

}  // namespace

std::expected<void, SnapshotError> encode_png(FdSink& sink, const PngLayout& layout, const PngRowFiller& fill_row) {
  // The row is sized in 64 bits before anything is allocated.
  const std::uint64_t bytes_per_sample = static_cast<std::uint64_t>(layout.bit_depth) / 8;
  // For example, width 640 with 1 channel at 16 bits gives 1280 bytes, and RGB at 8 bits gives
  // 1920.
  const std::uint64_t row_bytes = std::uint64_t{layout.width} * static_cast<std::uint64_t>(layout.channels) *
                                  bytes_per_sample;
  // Rows longer than half of png_uint_32's maximum are refused before the row buffer is allocated.
  if (row_bytes > std::numeric_limits<png_uint_32>::max() / 2) {
    return std::unexpected(SnapshotError{SnapshotError::Png{"image row is too large"}});
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));

  PngContext context{.sink = &sink};
  WriteStruct write;
  write.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, on_error, on_warning);
  if (write.png == nullptr) return std::unexpected(SnapshotError{SnapshotError::Png{"cannot create the PNG writer"}});
  write.info = png_create_info_struct(write.png);
  if (write.info == nullptr) return std::unexpected(SnapshotError{SnapshotError::Png{"cannot create the PNG header"}});
  // The io pointer is the same context as the error pointer, so on_write and on_error share it.
  png_set_write_fn(write.png, &context, on_write, on_flush);

  const bool encoded = encode_guarded(write.png, write.info, layout, fill_row, row);
  // The write failure is checked first: otherwise libpng's "write failed" text would hide the
  // sink's system error.
  if (context.write_failed) return std::unexpected(SnapshotError{SnapshotError::Io{sink.error_text()}});
  if (!encoded) return std::unexpected(SnapshotError{SnapshotError::Png{context.message}});
  if (!sink.finish()) return std::unexpected(SnapshotError{SnapshotError::Io{sink.error_text()}});
  return {};
}

}  // namespace capture
