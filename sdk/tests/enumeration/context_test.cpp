// The context and device-record functions: argument checks in their order,
// serial lookup, refresh, and handles that outlive their context's list.
#include <cstring>
#include <string>

#include "sim/camera.h"
#include "sim_fixture.h"

namespace kvz::testing {
namespace {

using ContextTest = SimCamera;

// Each of these messages covers several argument faults, so cases sharing one differ only in which
// call and argument they change.
constexpr const char* kBadOpen = "context, output device, or device index is invalid";
constexpr const char* kBadSerialArgs = "context, serial, or output device is invalid";
constexpr const char* kBadOutput = "output structure is null, too small, or uses an unsupported ABI version";

TEST_F(ContextTest, ArgumentChecksInOrder) {
  world.plug_default_camera(kSerialA);
  ContextPtr context = make_context();
  kvz_context* ctx = context.get();
  // The non-null start lets the check after the refusals catch a failing open that leaves the
  // output untouched.
  kvz_device* device = reinterpret_cast<kvz_device*>(0x1);  // must be reset to null
  auto info = blank_record<kvz_device_info>();
  auto small = blank_record<kvz_device_info>();
  small.struct_size = sizeof(kvz_device_info) - 1;
  auto future = blank_record<kvz_device_info>();
  future.abi_version = 2;
  // Order matters: a null context reports an index error because it counts as zero devices, and a
  // bad output record is reported only once the index is valid.
  expect_all_refused({
      {"create without out", [] { return kvz_context_create(nullptr); }, 1, "out_context is null"},
      {"refresh null", [] { return kvz_context_refresh(nullptr); }, 1, "context is null"},
      {"info of null context", [&] { return kvz_context_get_device_info(nullptr, 0, &info); }, 2,
       "device index is outside the current enumeration"},
      {"info past the end", [&] { return kvz_context_get_device_info(ctx, 1, &info); }, 2,
       "device index is outside the current enumeration"},
      {"info into a small record", [&] { return kvz_context_get_device_info(ctx, 0, &small); }, 1, kBadOutput},
      {"info of a newer ABI", [&] { return kvz_context_get_device_info(ctx, 0, &future); }, 1, kBadOutput},
      {"info into null", [&] { return kvz_context_get_device_info(ctx, 0, nullptr); }, 1, kBadOutput},
      {"open without out", [&] { return kvz_context_open_device(ctx, 0, nullptr); }, 1, "output device is null"},
      {"open on null context", [&] { return kvz_context_open_device(nullptr, 0, &device); }, 1, kBadOpen},
      {"open past the end", [&] { return kvz_context_open_device(ctx, 1, &device); }, 1, kBadOpen},
      {"serial null", [&] { return kvz_context_open_device_by_serial(ctx, nullptr, &device); }, 1, kBadSerialArgs},
      {"serial empty", [&] { return kvz_context_open_device_by_serial(ctx, "", &device); }, 1, kBadSerialArgs},
      {"serial on null context", [&] { return kvz_context_open_device_by_serial(nullptr, kSerialA, &device); }, 1,
       kBadSerialArgs},
      {"serial without out", [&] { return kvz_context_open_device_by_serial(ctx, kSerialA, nullptr); }, 1,
       kBadSerialArgs},
      {"serial in another letter case",
       [&] { return kvz_context_open_device_by_serial(ctx, "kvz0123456789abcdef", &device); }, 2,
       "device serial is not present in the current enumeration"},
  });
  EXPECT_EQ(device, nullptr);
  // Null handles are tolerated: the count is 0, and destroy and release return without effect.
  EXPECT_EQ(kvz_context_get_device_count(nullptr), 0u);
  kvz_context_destroy(nullptr);
  kvz_device_release(nullptr);
}

TEST_F(ContextTest, DeviceRecordGettersCheckIndexThenRecord) {
  world.plug_default_camera();
  DevicePtr device = open_only_device();
  const size_t count = kvz_device_get_profile_count(device.get());
  // The default simulated camera has 18 profiles, so count is the first out-of-range index below.
  ASSERT_EQ(count, 18u);
  auto profile = blank_record<kvz_stream_profile>();
  auto native = blank_record<kvz_native_profile>();
  auto intrinsics = blank_record<kvz_intrinsics>();
  auto info = blank_record<kvz_device_info>();
  auto bad_native = blank_record<kvz_native_profile>();
  bad_native.abi_version = 0;
  auto bad_intrinsics = blank_record<kvz_intrinsics>();
  bad_intrinsics.struct_size = 31;
  auto bad_profile = blank_record<kvz_stream_profile>();
  // 8 bytes is far below the 32-byte profile record; the intrinsics record above is one byte short
  // of its 32.
  bad_profile.struct_size = 8;
  kvz_device* d = device.get();
  // As with contexts, a null device fails the index check first because it reports zero profiles.
  expect_all_refused({
      {"info of null", [&] { return kvz_device_get_info(nullptr, &info); }, 1, "device is null"},
      {"info into null", [&] { return kvz_device_get_info(d, nullptr); }, 1, kBadOutput},
      {"profile past the end", [&] { return kvz_device_get_stream_profile(d, count, &profile); }, 2,
       "stream profile index is outside the current device"},
      {"profile of null", [&] { return kvz_device_get_stream_profile(nullptr, 0, &profile); }, 2,
       "stream profile index is outside the current device"},
      {"profile into a small record", [&] { return kvz_device_get_stream_profile(d, 0, &bad_profile); }, 1,
       kBadOutput},
      {"native past the end", [&] { return kvz_device_get_native_profile(d, count, &native); }, 2,
       "native profile index is outside the current device"},
      {"native into a bad record", [&] { return kvz_device_get_native_profile(d, 0, &bad_native); }, 1,
       "native profile output is null, too small, or uses an unsupported ABI version"},
      {"intrinsics past the end", [&] { return kvz_device_get_depth_intrinsics(d, count, &intrinsics); }, 2,
       "profile index is outside the current device"},
      {"intrinsics into a small record", [&] { return kvz_device_get_depth_intrinsics(d, 0, &bad_intrinsics); }, 1,
       "intrinsics output is null, too small, or uses an unsupported ABI version"},
  });
  EXPECT_EQ(kvz_device_get_profile_count(nullptr), 0u);
}

TEST_F(ContextTest, OpenBySerialAndLongTexts) {
  sim::CameraConfig config = sim::default_camera(kSerialB);
  // The model keeps only the first 95 of these 120 characters, as checked below.
  config.product = std::string(120, 'P');  // longer than the model field
  // A 31-character description must survive in full.
  sim::find_function(config, 0)->formats[0].description = std::string(31, 'D');  // the driver's field limit
  world.plug(config);
  // Camera A is plugged after B, so the serial lookup, not a fixed index, must select B.
  world.plug_default_camera(kSerialA);
  ContextPtr context = make_context();
  kvz_device* device = nullptr;
  ASSERT_EQ(kvz_context_open_device_by_serial(context.get(), kSerialB, &device), KVZ_STATUS_OK);
  DevicePtr holder(device);
  auto info = blank_record<kvz_device_info>();
  ASSERT_EQ(kvz_device_get_info(device, &info), KVZ_STATUS_OK);
  EXPECT_STREQ(info.serial, kSerialB);
  EXPECT_EQ(std::string(info.model), std::string(95, 'P'));
  auto native = blank_record<kvz_native_profile>();
  ASSERT_EQ(kvz_device_get_native_profile(device, 0, &native), KVZ_STATUS_OK);
  EXPECT_EQ(std::string(native.native_description), std::string(31, 'D'));
}

TEST_F(ContextTest, RefreshReplacesTheListAndHandlesKeepTheirCopy) {
  const sim::CameraId a = world.plug_default_camera(kSerialA);
  ContextPtr context = make_context();
  ASSERT_EQ(kvz_context_get_device_count(context.get()), 1u);
  kvz_device* device = nullptr;
  ASSERT_EQ(kvz_context_open_device(context.get(), 0, &device), KVZ_STATUS_OK);
  // The holder releases the device when the test ends, after the context has already been
  // destroyed.
  DevicePtr holder(device);

  // Until the refresh, the context's list still holds A.
  world.unplug(a);
  world.plug_default_camera(kSerialB);
  world.plug_default_camera("KVZ1111111111111111");
  ASSERT_EQ(kvz_context_refresh(context.get()), KVZ_STATUS_OK);
  // The refresh rebuilds the list from the cameras plugged now: A is gone and the two new ones
  // appear.
  ASSERT_EQ(kvz_context_get_device_count(context.get()), 2u);
  auto info = blank_record<kvz_device_info>();
  ASSERT_EQ(kvz_context_get_device_info(context.get(), 1, &info), KVZ_STATUS_OK);
  // Here index 1 holds the camera plugged last.
  EXPECT_STREQ(info.serial, "KVZ1111111111111111");

  context.reset();  // the handle outlives its context and the camera
  ASSERT_EQ(kvz_device_get_info(device, &info), KVZ_STATUS_OK);
  // The handle still reports A's serial after its context is gone and the list was replaced, so it
  // kept its own copy of the record.
  EXPECT_STREQ(info.serial, kSerialA);
  // The profile count and the intrinsics are also served from that copy.
  EXPECT_EQ(kvz_device_get_profile_count(device), 18u);
  auto intrinsics = blank_record<kvz_intrinsics>();
  EXPECT_EQ(kvz_device_get_depth_intrinsics(device, 0, &intrinsics), KVZ_STATUS_OK);
}

}  // namespace
}  // namespace kvz::testing
