// A simulated world per test, with the leak report checked at teardown (on
// failure paths too), and RAII holders for the SDK's handles.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvz/kvz.h"
#include "kvz_test_support.h"
#include "sim/world.h"

namespace kvz::testing {

struct ContextDeleter {
  void operator()(kvz_context* context) const { kvz_context_destroy(context); }
};
struct DeviceDeleter {
  void operator()(kvz_device* device) const { kvz_device_release(device); }
};
using ContextPtr = std::unique_ptr<kvz_context, ContextDeleter>;
using DevicePtr = std::unique_ptr<kvz_device, DeviceDeleter>;

inline constexpr const char* kSerialA = "KVZ0123456789ABCDEF";
inline constexpr const char* kSerialB = "KVZ00000000000000AA";

class SimCamera : public ::testing::Test {
protected:
  void TearDown() override { EXPECT_TRUE(world.leaks().empty()) << world.leaks().text(); }

  ContextPtr make_context() {
    kvz_context* context = nullptr;
    EXPECT_EQ(kvz_context_create(&context), KVZ_STATUS_OK) << kvz_get_last_error();
    return ContextPtr(context);
  }

  // The only camera of a fresh enumeration.
  DevicePtr open_only_device() {
    ContextPtr context = make_context();
    EXPECT_EQ(kvz_context_get_device_count(context.get()), 1u);
    kvz_device* device = nullptr;
    EXPECT_EQ(kvz_context_open_device(context.get(), 0, &device), KVZ_STATUS_OK) << kvz_get_last_error();
    return DevicePtr(device);
  }

  kvz::sim::World world;
};

template <class Record>
Record blank_record() {
  Record record{};
  record.struct_size = sizeof(Record);
  record.abi_version = KVZ_ABI_VERSION;
  return record;
}

}  // namespace kvz::testing
