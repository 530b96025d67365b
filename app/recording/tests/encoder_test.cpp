/*
 * Checks the recording encoder in two ways. Hand-written byte vectors pin its encoding rules:
 * which zero values are still written, packed repeated doubles, negative enums, -0.0 against NaN
 * and invalid UTF-8. Then libprotobuf loads the embedded descriptor set into a DescriptorPool in
 * SetUp, and the tests check the set's files, field numbers, types and comments. Finally
 * round_trip parses seeded random messages of each type through a DynamicMessageFactory over that
 * pool and requires no unknown fields and byte-identical reserialization.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "app/recording/descriptor_set.h"
#include "app/recording/messages.h"

namespace recording {
namespace {

namespace pb = google::protobuf;

// Two lowercase hex digits per byte, high nibble first, so byte 0x1a becomes "1a" and mismatches
// print readably.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(RecordingEncoder, ByteVectorsOfTheSchemaRules) {
  // A clean stop with a serial and a host time: fields 1, 2 and 3 only.
  SessionEvent stop{.state = SessionState::clean_stop, .device_serial = "KVZ0123456789ABCDEF", .host_time_ns = 5};
  // Only the tag and length bytes are written by hand; the serial's own bytes come from hex of the
  // same text.
  EXPECT_EQ(hex(encode(stop).flatten()), "0802" "1213" + hex("KVZ0123456789ABCDEF") + "1805");
  // The state is written even when it is 0.
  EXPECT_EQ(hex(encode(SessionEvent{}).flatten()), "0800");

  // The identity pose: position of length 0, orientation holding only w.
  const std::string pose = encode(PointCloud{}).flatten();
  // find rather than equality, so only the pose part of the cloud's encoding is pinned.
  EXPECT_NE(hex(pose).find("1a0d0a00120921000000000000f03f"), std::string::npos) << hex(pose);
  // The timestamp is written even when zero.
  EXPECT_EQ(hex(pose).substr(0, 4), "0a00");

  FrameSet complete{.frame_set_id = 1, .complete = true};
  // Only the id and the true flag appear; the empty member and stream lists add no bytes.
  EXPECT_EQ(hex(encode(complete).flatten()), "08012801");

  PointCloud cloud;
  cloud.fields.push_back({"x", 0, NumericType::float32});
  EXPECT_NE(hex(encode(cloud).flatten()).find("2a050a01781807"), std::string::npos);

  CameraCalibration calibration{.width = 4, .K = {1, 0, 2}};
  const std::string c = hex(encode(calibration).flatten());
  EXPECT_EQ(c.find("2a"), std::string::npos) << "an empty D has no field 5";
  // K's three doubles form one length-delimited packed field of eight little-endian bytes each,
  // not three tagged values.
  EXPECT_NE(c.find("3218000000000000f03f00000000000000000000000000000040"), std::string::npos) << c;

  // A negative enum takes ten bytes; -0.0 is left out, NaN is written.
  PackedElementField negative{.name = "n", .type = static_cast<NumericType>(-1)};
  cloud.fields = {negative};
  EXPECT_NE(hex(encode(cloud).flatten()).find("0a016e18ffffffffffffffffff01"), std::string::npos);
  FrameTransform t{.translation = {-0.0, std::nan(""), 0}};
  const std::string th = hex(encode(t).flatten());
  EXPECT_NE(th.find("220911"), std::string::npos) << th;  // translation: only y (field 2, fixed64)

  // Invalid UTF-8 from a device never reaches a string field.
  DeviceInfo info{.model = "R7X2 \xff"};
  // A lone \xff is not UTF-8, so it becomes U+FFFD, whose UTF-8 bytes EF BF BD follow the valid
  // text.
  EXPECT_EQ(hex(encode(info).flatten()), "2208" + hex("R7X2 \xEF\xBF\xBD"));
}

// The embedded descriptor set, loaded by libprotobuf as an independent decoder.
class DescriptorSetTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto bytes = recording_descriptor_set();
    // BuildFile resolves imports against files already in the pool, so the set must list
    // dependencies before the files that import them.
    ASSERT_TRUE(set_.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    for (const auto& file : set_.file()) ASSERT_NE(pool_.BuildFile(file), nullptr) << file.name();
  }
  const pb::Descriptor* type(const std::string& name) {
    const auto* d = pool_.FindMessageTypeByName(name);
    EXPECT_NE(d, nullptr) << name;
    return d;
  }
  // Parses our bytes, checks nothing was unknown, and that libprotobuf
  // writes the very same bytes back.
  std::unique_ptr<pb::Message> round_trip(const std::string& name, const std::string& bytes) {
    // New on the prototype gives an empty message of that type, driven by the descriptor alone.
    std::unique_ptr<pb::Message> message(factory_.GetPrototype(type(name))->New());
    EXPECT_TRUE(message->ParseFromString(bytes)) << name;
    // A field with an unknown number or a mismatched wire type lands in the unknown set, so zero
    // means every field the encoder wrote matched the schema.
    EXPECT_EQ(message->GetReflection()->GetUnknownFields(*message).field_count(), 0) << name;
    // Byte equality also requires fields in number order, repeated scalars packed and defaults
    // left out, as libprotobuf writes them.
    EXPECT_EQ(hex(message->SerializeAsString()), hex(bytes)) << name;
    return message;
  }

  pb::FileDescriptorSet set_;
  pb::DescriptorPool pool_;
  // Declared after pool_, so the pool exists when the factory is built from its address.
  pb::DynamicMessageFactory factory_{&pool_};
};

TEST_F(DescriptorSetTest, FilesTypesAndLeadingComments) {
  ASSERT_EQ(set_.file_size(), 5);
  const char* names[] = {"google/protobuf/timestamp.proto", "foxglove/image.proto", "foxglove/geometry.proto",
                         "vorlix/stereo/v1/common.proto", "vorlix/stereo/v1/recording.proto"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(set_.file(i).name(), names[i]);
    EXPECT_EQ(set_.file(i).syntax(), "proto3");
    EXPECT_TRUE(set_.file(i).has_source_code_info());
  }
  // Answers the leading comment of the location whose path matches exactly, or an empty string;
  // {12} is the syntax statement (field 12 of FileDescriptorProto) and {4, 0} the first message
  // type.
  auto leading = [&](int file, std::vector<int> path) {
    for (const auto& location : set_.file(file).source_code_info().location()) {
      if (std::vector<int>(location.path().begin(), location.path().end()) == path) return location.leading_comments();
    }
    return std::string();
  };
  EXPECT_EQ(leading(1, {12}), " Wire definitions match foxglove/schemas; do not renumber fields.\n");
  EXPECT_EQ(leading(2, {12}), " Canonical Foxglove field numbers and wire types, matching foxglove/schemas.\n");
  EXPECT_EQ(leading(3, {4, 0}),
            " Canonical cross-repository identity message. Keep this file byte-identical\n"
            " in the desktop and device repositories; recordings embed this schema.\n");

  struct FieldCase {
    const char* message;
    int number;
    const char* name;
    pb::FieldDescriptor::Type type;
    bool repeated;
  };
  using F = pb::FieldDescriptor;
  const FieldCase fields[] = {
      {"google.protobuf.Timestamp", 1, "seconds", F::TYPE_INT64, false},
      {"foxglove.RawImage", 2, "width", F::TYPE_FIXED32, false},
      {"foxglove.RawImage", 6, "data", F::TYPE_BYTES, false},
      {"foxglove.CompressedImage", 3, "format", F::TYPE_STRING, false},
      {"foxglove.PackedElementField", 3, "type", F::TYPE_ENUM, false},
      {"foxglove.PointCloud", 5, "fields", F::TYPE_MESSAGE, true},
      {"foxglove.CameraCalibration", 5, "D", F::TYPE_DOUBLE, true},
      {"foxglove.CameraCalibration", 9, "frame_id", F::TYPE_STRING, false},
      {"foxglove.FrameTransform", 5, "rotation", F::TYPE_MESSAGE, false},
      {"vorlix.stereo.v1.DeviceInfo", 3, "usb_product_id", F::TYPE_UINT32, false},
      {"vorlix.stereo.v1.FrameSet", 4, "selected_streams", F::TYPE_ENUM, true},
      {"vorlix.stereo.v1.Discontinuity", 4, "cause", F::TYPE_ENUM, false},
      {"vorlix.stereo.v1.SessionEvent", 7, "device_clock_domain", F::TYPE_STRING, false},
      {"vorlix.stereo.v1.SettingValue", 2, "value_json", F::TYPE_STRING, false},
  };
  for (const auto& f : fields) {
    const auto* d = type(f.message);
    ASSERT_NE(d, nullptr);
    const auto* field = d->FindFieldByNumber(f.number);
    ASSERT_NE(field, nullptr) << f.message << " " << f.number;
    EXPECT_EQ(field->name(), f.name);
    EXPECT_EQ(field->type(), f.type) << f.message << "." << f.name;
    EXPECT_EQ(field->is_repeated(), f.repeated);
    // In proto3, repeated numeric and enum fields are packable and packed by default, so D and
    // selected_streams must be packed.
    if (field->is_repeated() && field->is_packable()) {
      EXPECT_TRUE(field->is_packed());
    }
  }
  EXPECT_EQ(pool_.FindEnumTypeByName("vorlix.stereo.v1.SessionState")->FindValueByNumber(5)->name(),
            "SESSION_STATE_INCOMPLETE_FINALIZATION");
  EXPECT_EQ(pool_.FindEnumTypeByName("foxglove.PackedElementField.NumericType")->FindValueByNumber(8)->name(),
            "FLOAT64");
}

TEST_F(DescriptorSetTest, RandomMessagesOfEveryTypeDecodeToTheSameFields) {
  // A fixed seed makes any failing round repeat.
  std::mt19937_64 rng(20261213);
  // One draw in three is zero, so fields left out for their default value come up often.
  auto u32 = [&] { return static_cast<std::uint32_t>(rng() % 3 == 0 ? 0 : rng()); };
  auto u64 = [&] { return rng() % 3 == 0 ? 0 : rng(); };
  // Multiples of 2^-10 between about −977 and 977 are exact doubles, so values cross the round
  // trip unchanged.
  auto real = [&] { return rng() % 3 == 0 ? 0.0 : std::ldexp(static_cast<double>(rng() % 2000000) - 1e6, -10); };
  // Zero to eleven lowercase letters, always valid UTF-8, so no replacement alters the bytes.
  auto text = [&] {
    std::string s(rng() % 12, 'a');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  // The modulus keeps nanoseconds below 4·10^18, about 4·10^9 seconds.
  auto ts = [&] { return timestamp_from_ns(u64() % 4'000'000'000'000'000'000ull); };
  std::vector<std::byte> blob(4096);
  for (auto& b : blob) b = static_cast<std::byte>(rng());
  // A prefix of the random blob, 0 to 4095 bytes long, taken as a span without copying.
  auto bytes = [&] { return std::span<const std::byte>(blob).first(rng() % blob.size()); };
  auto doubles = [&] {
    std::vector<double> v(rng() % 10);
    for (auto& d : v) d = real();
    return v;
  };

  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Aggregate initialization fills RawImage's fields in declaration order.
    RawImage raw{ts(), u32(), u32(), text(), u32(), bytes(), text()};
    auto m = round_trip("foxglove.RawImage", encode(raw).flatten());
    EXPECT_EQ(m->GetReflection()->GetUInt32(*m, m->GetDescriptor()->FindFieldByName("width")), raw.width);
    // Only the length of data is compared here; its bytes are covered by the byte-equal
    // reserialization in round_trip.
    EXPECT_EQ(m->GetReflection()->GetString(*m, m->GetDescriptor()->FindFieldByName("data")).size(), raw.data.size());

    round_trip("foxglove.CompressedImage", encode(CompressedImage{ts(), bytes(), text(), text()}).flatten());

    PointCloud cloud{ts(), text(), Pose{{real(), real(), real()}, {real(), real(), real(), real()}}, u32(), {},
                     bytes()};
    for (std::uint64_t i = 0, n = rng() % 4; i < n; ++i)
      cloud.fields.push_back({text(), u32(), static_cast<NumericType>(rng() % 9)});
    round_trip("foxglove.PointCloud", encode(cloud).flatten());

    round_trip("foxglove.CameraCalibration",
               encode(CameraCalibration{ts(), u32(), u32(), text(), doubles(), doubles(), doubles(), doubles(), text()})
                   .flatten());
    round_trip("foxglove.FrameTransform",
               encode(FrameTransform{ts(), text(), text(), {real(), real(), real()}, {real(), real(), real(), real()}})
                   .flatten());
    round_trip("vorlix.stereo.v1.DeviceInfo",
               encode(DeviceInfo{text(), u32(), u32(), text(), text(), text()}).flatten());

    FrameSet set{u64(), u64(), {}, {}, rng() % 2 == 0};
    for (std::uint64_t i = 0, n = rng() % 4; i < n; ++i) {
      set.members.push_back({static_cast<Stream>(rng() % 4), u64(), text()});
      set.selected_streams.push_back(static_cast<Stream>(rng() % 4));
    }
    round_trip("vorlix.stereo.v1.FrameSet", encode(set).flatten());

    // State 0 is the one value we write where libprotobuf would not.
    SessionEvent event{static_cast<SessionState>(1 + rng() % 5), text(), u64(), text(), u64(), u64(), text()};
    auto e = round_trip("vorlix.stereo.v1.SessionEvent", encode(event).flatten());
    EXPECT_EQ(e->GetReflection()->GetUInt64(*e, e->GetDescriptor()->FindFieldByName("host_time_ns")),
              event.host_time_ns);

    SettingSnapshot snapshot{u64(), {}};
    for (std::uint64_t i = 0, n = rng() % 4; i < n; ++i) snapshot.values.push_back({text(), text()});
    round_trip("vorlix.stereo.v1.SettingSnapshot", encode(snapshot).flatten());
  }
}

}  // namespace
}  // namespace recording
