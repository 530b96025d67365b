// write_snapshot over synthetic frame sets: which files, in which order,
// their exact bytes (the PNGs read back by an independent decoder), and
// what is left behind when a step fails.

#include "app/capture/write_snapshot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "app/capture/depth_color_map.h"
#include "app/capture/tests/snapshot_fixtures.h"
#include "base/tests/odd_file_system.h"
#include "tests/support/child_process.h"

namespace capture {
namespace {

using namespace testing_support;
using lq::testing::run_in_child;
using live::FrameSetCopy;
using live::FrameSetMember;

// The three files one depth member produces, in the order add_depth writes them: PGM, grey PNG,
// colour PNG.
const std::vector<std::string> kDepthFiles{"depth.pgm", "depth.png", "depth_color.png"};

// Concatenates the lists in the given order, so an expected file list can be built from
// kDepthFiles plus the files around it.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The directory listings in these tests come back alphabetical, as the `{"a-file", "link",
// "real"}` check shows, while `result->files` keeps write order; this sorted copy lets one list
// check both.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Width 4, height 2 and stride 8 (exactly 2 × 4 bytes, no row padding) carry the eight samples 1
// to 8.
FrameSetMember small_depth() { return depth_member(4, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8}); }
FrameSetMember left_ir() { return jpeg_member(live::kLeftIrStream, fake_jpeg(0x20)); }
FrameSetMember right_ir() { return jpeg_member(live::kRightIrStream, fake_jpeg(0x30)); }
FrameSetMember pseudo_color() { return jpeg_member(live::kPseudoColorStream, fake_jpeg(0x40)); }

// Turns a result into a single comparable string: "ok" on success, otherwise "CODE: text", so each
// case can state its whole expected error.
std::string error_of(const std::expected<SnapshotResult, SnapshotError>& result) {
  return result ? "ok" : fmt::format("{}: {}", std::string_view(result.error().code()), result.error().text());
}

// The streamId values these cases expect show that depth is stream 1, left infrared 2, right
// infrared 3 and pseudo colour 4; the member with stream 9 leaves neither a file nor a metadata
// entry.
TEST(WriteSnapshot, FilesAndMetadataFollowTheMemberOrder) {
  FrameSetMember stray = jpeg_member(9, fake_jpeg(0x90));  // not part of a snapshot: skipped
  struct Case {
    const char* name;
    std::vector<FrameSetMember> members;
    std::vector<std::string> files;
    std::vector<std::uint32_t> metadata_streams;
  };
  const std::vector<Case> cases{
      {"depth first", {small_depth(), left_ir(), right_ir()},
       joined({kDepthFiles, {"left_ir.jpg", "right_ir.jpg", "metadata.json"}}), {1, 2, 3}},
      {"depth last", {left_ir(), stray, right_ir(), small_depth()},
       joined({{"left_ir.jpg", "right_ir.jpg"}, kDepthFiles, {"metadata.json"}}), {2, 3, 1}},
      {"pseudo colour", {pseudo_color(), left_ir(), right_ir()},
       {"pseudo_color.jpg", "left_ir.jpg", "right_ir.jpg", "metadata.json"}, {4, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dest;
    // Frame set id 77 must come back unchanged in the result.
    auto result = write_snapshot(dest.path(), FrameSetCopy{c.members, 77}, "frame_set_77");
    ASSERT_TRUE(result.has_value()) << error_of(result);
    EXPECT_EQ(result->path, (dest.path() / "frame_set_77").string());
    EXPECT_EQ(result->frame_set_id, 77u);
    EXPECT_EQ(result->files, c.files);
    // Only the final directory remains, so no staging directory survives a successful write.
    EXPECT_EQ(listing(dest.path()), std::vector<std::string>{"frame_set_77"});
    EXPECT_EQ(listing(dest.path() / "frame_set_77"), sorted(c.files));
    auto metadata = base::json::parse_strict(read_file(dest.path() / "frame_set_77" / "metadata.json"));
    ASSERT_TRUE(metadata.has_value());
    std::vector<std::uint32_t> streams;
    for (const auto& member : (*metadata)["members"]) streams.push_back(member["streamId"].get<std::uint32_t>());
    EXPECT_EQ(streams, c.metadata_streams);
  }
}

// Every case here fails before the rename, and the destination must end up empty: the completeness
// checks fail before any staging directory exists, and the depth failures fail after the infrared
// files were already written into it.
TEST(WriteSnapshot, RefusalsLeaveNothingBehind) {
  const std::uint32_t w = 4, h = 2;
  FrameSetMember narrow = small_depth();
  // Seven bytes per row is one short of the eight that four 16-bit samples need; the payload is
  // resized to 7 × 2 = 14 bytes so that only the stride is wrong.
  narrow.stride_bytes = 2 * w - 1;
  narrow.payload.resize(std::size_t{narrow.stride_bytes} * h);
  FrameSetMember longer = small_depth();
  // 17 bytes against the 8 × 2 = 16 the geometry implies.
  longer.payload.push_back(0);
  FrameSetMember shorter = small_depth();
  shorter.payload.pop_back();
  FrameSetMember zero_stride = depth_member(0, 2, 0, {});
  FrameSetMember zero_width = depth_member(0, 2, 2, {});  // a valid geometry the PNG encoder refuses

  struct Case {
    const char* name;
    std::vector<FrameSetMember> members;
    std::string error;
  };
  // The required streams are checked left, then right, then the primary, so a set holding only
  // depth reports stream 2, and a set without a primary reports stream 1 even though pseudo colour
  // would also satisfy it.
  const std::vector<Case> cases{
      {"no right infrared", {small_depth(), left_ir()},
       "SNAPSHOT_FRAME_SET_INCOMPLETE: snapshot frame set is missing required stream 3"},
      {"no infrared", {small_depth()}, "SNAPSHOT_FRAME_SET_INCOMPLETE: snapshot frame set is missing required stream 2"},
      {"no primary", {left_ir(), right_ir()},
       "SNAPSHOT_FRAME_SET_INCOMPLETE: snapshot frame set is missing required stream 1"},
      // The infrared files come first and are written before the depth check.
      {"stride below twice the width", {left_ir(), right_ir(), narrow},
       "SNAPSHOT_DEPTH_INVALID: snapshot depth payload does not match its stride and geometry"},
      {"payload one byte long", {left_ir(), right_ir(), longer},
       "SNAPSHOT_DEPTH_INVALID: snapshot depth payload does not match its stride and geometry"},
      {"payload one byte short", {left_ir(), right_ir(), shorter},
       "SNAPSHOT_DEPTH_INVALID: snapshot depth payload does not match its stride and geometry"},
      {"zero stride", {left_ir(), right_ir(), zero_stride},
       "SNAPSHOT_DEPTH_INVALID: snapshot depth payload does not match its stride and geometry"},
      {"zero width", {left_ir(), right_ir(), zero_width},
       "SNAPSHOT_IO_FAILED: snapshot PNG encoding failed: Invalid IHDR data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dest;
    EXPECT_EQ(error_of(write_snapshot(dest.path(), FrameSetCopy{c.members, 5}, "frame_set_5")), c.error);
    // Empty means neither the final name nor a ".frame_set_5.<pid>.part" staging directory exists.
    EXPECT_TRUE(listing(dest.path()).empty());
  }
}

TEST(WriteSnapshot, TheDestinationMustBeAnExistingDirectory) {
  ScratchDir scratch;
  std::ofstream(scratch.path() / "a-file") << "x";
  fs::create_directory(scratch.path() / "real");
  fs::create_directory_symlink(scratch.path() / "real", scratch.path() / "link");
  const FrameSetCopy set{{small_depth(), left_ir(), right_ir()}, 5};
  const std::string invalid = "SNAPSHOT_DESTINATION_INVALID: snapshot destination must be an existing directory";
  // A missing path, a regular file and an empty path are each rejected before anything is created,
  // which is what the listing checks below confirm.
  EXPECT_EQ(error_of(write_snapshot(scratch.path() / "missing", set, "frame_set_5")), invalid);
  EXPECT_EQ(error_of(write_snapshot(scratch.path() / "a-file", set, "frame_set_5")), invalid);
  EXPECT_EQ(error_of(write_snapshot("", set, "frame_set_5")), invalid);
  EXPECT_EQ(listing(scratch.path()), (std::vector<std::string>{"a-file", "link", "real"}));
  EXPECT_TRUE(listing(scratch.path() / "real").empty());
  // A link to a folder is followed: the user chose it.
  EXPECT_EQ(error_of(write_snapshot(scratch.path() / "link", set, "frame_set_5")), "ok");
  EXPECT_EQ(listing(scratch.path() / "real"), std::vector<std::string>{"frame_set_5"});
}

TEST(WriteSnapshot, ExistingNamesAreNeverReplacedOrRemoved) {
  ScratchDir dest;
  const FrameSetCopy set{{small_depth(), left_ir(), right_ir()}, 5};
  // The same name the writer gives its staging directory, because the test and the writer share a
  // process id.
  const std::string staging = fmt::format(".frame_set_5.{}.part", ::getpid());

  fs::create_directory(dest.path() / "frame_set_5");
  std::ofstream(dest.path() / "frame_set_5" / "mine.txt") << "keep";
  EXPECT_EQ(error_of(write_snapshot(dest.path(), set, "frame_set_5")),
            fmt::format("SNAPSHOT_ALREADY_EXISTS: snapshot destination already exists: {}",
                        (dest.path() / "frame_set_5").string()));
  // The refusal leaves the existing directory and its file untouched.
  EXPECT_EQ(listing(dest.path() / "frame_set_5"), std::vector<std::string>{"mine.txt"});
  // A link at the final name counts as that name, even dangling.
  fs::create_symlink(dest.path() / "nowhere", dest.path() / "frame_set_6");
  EXPECT_EQ(error_of(write_snapshot(dest.path(), FrameSetCopy{set.members, 6}, "frame_set_6")),
            fmt::format("SNAPSHOT_ALREADY_EXISTS: snapshot destination already exists: {}",
                        (dest.path() / "frame_set_6").string()));

  // Another writer's staging directory of the same name stays as it is.
  fs::remove_all(dest.path() / "frame_set_5");
  // A staging directory with the exact name the writer would choose makes its creation fail with
  // EEXIST (os error 17).
  fs::create_directory(dest.path() / staging);
  std::ofstream(dest.path() / staging / "theirs.jpg") << "half";
  EXPECT_EQ(error_of(write_snapshot(dest.path(), set, "frame_set_5")),
            fmt::format("SNAPSHOT_IO_FAILED: snapshot I/O failed: cannot create {}: File exists (os error 17)",
                        (dest.path() / staging).string()));
  // The writer neither removes nor writes into the directory it did not create.
  EXPECT_EQ(listing(dest.path() / staging), std::vector<std::string>{"theirs.jpg"});
  EXPECT_EQ(read_file(dest.path() / staging / "theirs.jpg"), "half");
  EXPECT_FALSE(fs::exists(dest.path() / "frame_set_5"));
}

// The bytes of every file, for a depth primary whose rows carry padding.
class SnapshotBytes : public testing::Test {
 protected:
  // Rows are 16 bytes: 10 bytes of samples plus 6 bytes of padding that no output file may
  // contain.
  static constexpr std::uint32_t kWidth = 5, kHeight = 3, kStride = 2 * kWidth + 6;
  // 15 samples, 5 per row over 3 rows, covering 0, the 16-bit maximum and values on both sides of
  // the colour map's landmarks.
  const std::vector<std::uint16_t> samples_{0x1234, 0, 1, 200, 1000,  //
                                            2600, 4000, 5000, 65535, 150,
                                            4999, 201, 3000, 0x00FF, 0xFF00};
  ScratchDir dest_;
};

TEST_F(SnapshotBytes, EveryFileHoldsExactlyTheSamples) {
  const FrameSetMember depth = depth_member(kWidth, kHeight, kStride, samples_, 1500);
  const FrameSetMember left = jpeg_member(live::kLeftIrStream, fake_jpeg(0x21, 200), 900);
  const FrameSetMember right = jpeg_member(live::kRightIrStream, fake_jpeg(0x31, 300), 1200);
  // The largest 64-bit id must reach metadata.json digit for digit, which it does as the string
  // "18446744073709551615".
  auto result = write_snapshot(dest_.path(), FrameSetCopy{{depth, left, right}, 18446744073709551615u}, "snap");
  ASSERT_TRUE(result.has_value()) << error_of(result);
  const fs::path dir = dest_.path() / "snap";

  // A binary PGM header with a maximum of 65535, followed by each sample as two big-endian bytes
  // and with the row padding dropped.
  std::string pgm = "P5\n5 3\n65535\n";
  for (const std::uint16_t v : samples_) {
    pgm.push_back(static_cast<char>(v >> 8));
    pgm.push_back(static_cast<char>(v & 0xFF));
  }
  EXPECT_EQ(read_file(dir / "depth.pgm"), pgm);
  // The header "P5\n5 3\n65535\n" is 13 bytes, so bytes 13 and 14 are the first sample 0x1234,
  // high byte first.
  EXPECT_EQ(read_file(dir / "depth.pgm").substr(13, 2), "\x12\x34");

  // The JPEG payloads are stored byte for byte, with no re-encoding.
  EXPECT_EQ(read_file(dir / "left_ir.jpg"), std::string(left.payload.begin(), left.payload.end()));
  EXPECT_EQ(read_file(dir / "right_ir.jpg"), std::string(right.payload.begin(), right.payload.end()));

  // Two-space indent, the declared key order, no final newline; the
  // top-level timestamp is the smallest member's (left), not the primary's.
  EXPECT_EQ(read_file(dir / "metadata.json"), R"({
  "schemaVersion": 1,
  "frameSetId": "18446744073709551615",
  "deviceTimestampUs": "900",
  "members": [
    {
      "streamId": 1,
      "formatId": 1,
      "width": 5,
      "height": 3,
      "strideBytes": 16,
      "nativeSequence": 41,
      "deviceTimestampUs": "1500",
      "file": "depth.pgm"
    },
    {
      "streamId": 2,
      "formatId": 2,
      "width": 640,
      "height": 400,
      "strideBytes": 0,
      "nativeSequence": 42,
      "deviceTimestampUs": "900",
      "file": "left_ir.jpg"
    },
    {
      "streamId": 3,
      "formatId": 2,
      "width": 640,
      "height": 400,
      "strideBytes": 0,
      "nativeSequence": 43,
      "deviceTimestampUs": "1200",
      "file": "right_ir.jpg"
    }
  ]
})");

  // A decoder separate from the writer reads both PNGs, so the writer's own encoder does not vouch
  // for its output.
  const base::json::Value pictures = decode_pngs({dir / "depth.png", dir / "depth_color.png"});
  ASSERT_TRUE(pictures.is_array() && pictures.size() == 2) << pictures.dump();
  const auto& grey = pictures[0];
  EXPECT_EQ(grey["width"], kWidth);
  EXPECT_EQ(grey["height"], kHeight);
  EXPECT_EQ(grey["depth"], 16);
  EXPECT_EQ(grey["channels"], 1);
  // The grey PNG is 16-bit, one channel, and holds exactly the samples, with the padding removed.
  EXPECT_EQ(grey["samples"].get<std::vector<std::uint16_t>>(), samples_);

  const auto& colour = pictures[1];
  EXPECT_EQ(colour["width"], kWidth);
  EXPECT_EQ(colour["height"], kHeight);
  EXPECT_EQ(colour["depth"], 8);
  EXPECT_EQ(colour["channels"], 3);
  const auto rgb = colour["samples"].get<std::vector<std::uint8_t>>();
  ASSERT_EQ(rgb.size(), samples_.size() * 3);
  // Each sample is mapped through the same 65536-entry table the writer uses, three bytes per
  // pixel.
  EXPECT_EQ(rgb, apply_depth_color_map(depth_color_map(), samples_));
  using Rgb = std::array<int, 3>;
  const auto pixel = [&rgb](std::size_t i) { return Rgb{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]}; };
  // Landmarks by sample index: 1 is depth 0 and is black; indices 2, 3 and 9 (depths 1, 200 and
  // 150) share one colour; index 8 (depth 65535) matches index 7 (depth 5000).
  const std::vector<std::pair<std::size_t, Rgb>> expected{
      {1, {0, 0, 0}},        {2, {144, 13, 0}},    {3, {144, 13, 0}},   {9, {144, 13, 0}},
      {4, {227, 70, 19}},    {5, {150, 250, 80}},  {6, {45, 163, 242}}, {7, {35, 23, 27}},
      {8, {35, 23, 27}},
  };
  for (const auto& [index, colour_of] : expected) EXPECT_EQ(pixel(index), colour_of) << "depth " << samples_[index];
}

TEST(DepthColorMap, TheTableAtItsLandmarks) {
  const DepthColorMap table = depth_color_map();
  // One entry for every 16-bit depth value.
  ASSERT_EQ(table.size(), 65536u);
  using Rgb = std::array<std::uint8_t, 3>;
  const std::vector<std::pair<std::uint16_t, Rgb>> expected{
      {0, {0, 0, 0}},          {1, {144, 13, 0}},     {199, {144, 13, 0}},    {200, {144, 13, 0}},
      {1000, {227, 70, 19}},   {2600, {150, 250, 80}}, {4000, {45, 163, 242}}, {5000, {35, 23, 27}},
      {5001, {35, 23, 27}},    {65535, {35, 23, 27}},
  };
  for (const auto& [depth, rgb] : expected) EXPECT_EQ(table[depth], rgb) << "depth " << depth;
}

// The writer on a filesystem that refuses one file part-way: a child with
// RLIMIT_FSIZE set just below the size of the file that should fail.
TEST(WriteSnapshot, AWriteFailureAtAnyFileLeavesNeitherStagingNorFinal) {
  // A fixed seed keeps the payload sizes, and so the limits derived from them, the same on every
  // run.
  std::mt19937 random(7);
  const auto noise = [&random](std::size_t count, std::uint16_t low, std::uint16_t high) {
    std::uniform_int_distribution<int> pick(low, high);
    std::vector<std::uint16_t> out(count);
    for (auto& v : out) v = static_cast<std::uint16_t>(pick(random));
    return out;
  };
  std::vector<std::uint8_t> big_jpeg(8192);
  for (auto& b : big_jpeg) b = static_cast<std::uint8_t>(random());
  // Random samples spread across the full 16-bit range.
  const FrameSetMember full_range = depth_member(64, 48, 128, noise(64 * 48, 0, 65535));
  const FrameSetMember colourful = depth_member(64, 48, 128, noise(64 * 48, 200, 5000));
  // A 1×1 depth keeps all three depth files small, so a bigger file written later is the first to
  // exceed the limit.
  const FrameSetMember tiny = depth_member(1, 1, 2, {1000});

  struct Case {
    std::string failing;
    std::vector<FrameSetMember> members;
  };
  const std::vector<Case> cases{
      {"depth.pgm", {full_range, left_ir(), right_ir()}},
      {"depth.png", {full_range, left_ir(), right_ir()}},
      {"depth_color.png", {colourful, left_ir(), right_ir()}},
      {"left_ir.jpg", {tiny, jpeg_member(live::kLeftIrStream, big_jpeg), right_ir()}},
      {"metadata.json", {tiny, left_ir(), right_ir()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    const FrameSetCopy set{c.members, 3};
    // The sizes, from a run without a limit.
    ScratchDir measured;
    // A first run with no limit gives each file's real size, in write order.
    auto complete = write_snapshot(measured.path(), set, "s");
    ASSERT_TRUE(complete.has_value()) << error_of(complete);
    // The limit is the largest size among the files written before the failing one, so each of
    // those fits while the failing file does not; RLIMIT_FSIZE caps each file separately, which is
    // why the maximum is used rather than the sum. For depth.pgm, written first, the loop stops at
    // once and the limit stays 1.
    rlim_t limit = 1;
    for (const std::string& file : complete->files) {
      if (file == c.failing) break;
      limit = std::max<rlim_t>(limit, fs::file_size(measured.path() / "s" / file));
    }
    // Confirms the chosen frame set really makes this file, and no earlier one, the first to
    // exceed the limit.
    ASSERT_GT(fs::file_size(measured.path() / "s" / c.failing), limit) << "the case does not fail where it says";

    ScratchDir dest;
    // The limit and the ignored signal apply only to the child process; only the error string
    // returns to the test.
    const std::string answer = run_in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit fsize{};
      ::getrlimit(RLIMIT_FSIZE, &fsize);
      fsize.rlim_cur = limit;
      ::setrlimit(RLIMIT_FSIZE, &fsize);
      return error_of(write_snapshot(dest.path(), set, "s"));
    });
    // rfind at position 0 tests for a prefix; the failing path must lie inside the ".s." staging
    // directory, not at the final name.
    EXPECT_EQ(answer.rfind(fmt::format("SNAPSHOT_IO_FAILED: snapshot I/O failed: cannot write {}/.s.",
                                       dest.path().string()),
                           0),
              0u)
        << answer;
    EXPECT_NE(answer.find("/" + c.failing + ": File too large (os error 27)"), std::string::npos) << answer;
    // Even after a partial write, neither the staging directory nor "s" remains.
    EXPECT_TRUE(listing(dest.path()).empty());
  }
}

// Folders that refuse one kind of access.
TEST(WriteSnapshot, AFolderItsUserMayOnlyWriteIntoStillTakesTheSnapshot) {
  const auto user = lq::testing::folder_user();
  // Changing the folders' owner below needs root, and the writer must then run as an ordinary user
  // so that the modes are actually enforced.
  if (!user) GTEST_SKIP() << "running as root without a user \"nobody\" to run the writer as";
  const auto prepare = [&](const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), user->uid, user->gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  const FrameSetCopy set{{small_depth(), left_ir(), right_ir()}, 5};

  struct Case {
    const char* name;
    mode_t parent_mode;
    mode_t folder_mode;
    std::string answer_begins;  // {0}: the folder
    std::string answer_ends;
    std::vector<std::string> left_in_folder;
  };
  // 0333 allows write and search without read, and still succeeds; 0555 refuses creating the
  // staging directory; a 0600 parent cannot be searched, so opening the folder fails.
  const std::vector<Case> cases{
      {"write-only folder", 0755, 0333, "ok", "ok", {"frame_set_5"}},
      {"read-only folder", 0755, 0555, "SNAPSHOT_IO_FAILED: snapshot I/O failed: cannot create {0}/.frame_set_5.",
       ".part: Permission denied (os error 13)", {}},
      {"folder behind a parent it may not search", 0600, 0777,
       "SNAPSHOT_IO_FAILED: snapshot I/O failed: cannot open {0}: ", "Permission denied (os error 13)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    // The child user must be able to search through the scratch directory to reach the parent.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const fs::path parent = scratch.path() / "parent";
    const fs::path folder = parent / "folder";
    fs::create_directories(folder);
    prepare(folder, c.folder_mode);
    prepare(parent, c.parent_mode);

    const std::string answer =
        lq::testing::run_in_child_as(*user, [&] { return error_of(write_snapshot(folder, set, "frame_set_5")); });
    const std::string begins = fmt::format(fmt::runtime(c.answer_begins), folder.string());
    EXPECT_TRUE(answer.starts_with(begins) && answer.ends_with(c.answer_ends)) << answer;

    prepare(parent, 0755);
    prepare(folder, 0755);
    EXPECT_EQ(listing(folder), c.left_in_folder);
    if (!c.left_in_folder.empty()) {
      // Six files: three from depth, two JPEGs and metadata.json.
      EXPECT_EQ(listing(folder / "frame_set_5").size(), 6u);
    }
  }
}

// Replaces fsync in the FileOps table; every call fails with EIO, which the warning text shows as
// os error 5.
int sync_fails(int) {
  errno = EIO;
  return -1;
}

// The snapshot is complete under its final name whatever the folder's flush
// answers: a flush that failed makes a warning beside it, not a failure.
// A file system without RENAME_NOREPLACE or hard links takes it all the same.
TEST(WriteSnapshot, ACompleteSnapshotIsTakenAndAFailedFolderFlushIsItsWarning) {
  // Only fsync is changed; every other operation is the real one.
  base::FileOps unflushed = base::real_file_ops();
  unflushed.fsync = sync_fails;
  const base::FileOps odd = base::test_support::without_rename_noreplace_or_hard_links();
  struct Case {
    const char* name;
    const base::FileOps* ops;
    const char* warning;  // {0}: the snapshot, {1}: the folder
  };
  const Case cases[] = {
      {"folder flush fails", &unflushed,
       "snapshot written to {0}, but it may not be on disk yet: cannot sync {1}: Input/output error (os error 5)"},
      {"no RENAME_NOREPLACE, no hard links", &odd, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dest;
    auto result = write_snapshot(dest.path(), FrameSetCopy{{small_depth(), left_ir(), right_ir()}, 5}, "frame_set_5",
                                 SnapshotHooks{.file_ops_for_test = c.ops});
    ASSERT_TRUE(result.has_value()) << error_of(result);
    const std::string final_path = (dest.path() / "frame_set_5").string();
    // The JSON reply includes a "warning" key only when the result holds a warning, and gives the
    // frame set id as a string.
    const base::json::Ordered reply = snapshot_result_json(*result);
    if (c.warning) {
      // The warning names the snapshot's final path ({0}) and the destination folder whose sync
      // failed ({1}).
      const std::string warning = fmt::format(fmt::runtime(c.warning), final_path, dest.path().string());
      EXPECT_EQ(result->warning, warning);
      EXPECT_EQ(reply.dump(), base::json::Ordered({{"path", final_path},
                                                   {"frameSetId", "5"},
                                                   {"files", joined({kDepthFiles, {"left_ir.jpg", "right_ir.jpg",
                                                                                   "metadata.json"}})},
                                                   {"warning", warning}})
                                  .dump());
    } else {
      EXPECT_EQ(result->warning, std::nullopt);
      EXPECT_FALSE(reply.contains("warning"));
    }
    EXPECT_EQ(listing(dest.path()), std::vector<std::string>{"frame_set_5"});
    // Even though the flush failed, the snapshot is complete under its final name, with all six
    // files.
    EXPECT_EQ(listing(dest.path() / "frame_set_5").size(), 6u);
  }
}

class SnapshotRename : public testing::Test {
 protected:
  // A known umask of 027 makes the expected modes exact; TearDown restores the previous one.
  void SetUp() override { saved_umask_ = ::umask(027); }
  void TearDown() override { ::umask(saved_umask_); }
  // lstat does not follow a link, and masking with 07777 keeps only the permission and special
  // bits.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  mode_t saved_umask_ = 022;
  ScratchDir dest_;
  const FrameSetCopy set_{{small_depth(), left_ir(), right_ir()}, 9};
};

TEST_F(SnapshotRename, TheStagingDirectoryIsPrivateUntilTheRename) {
  mode_t staging_mode = 0, file_mode = 0;
  // The hook runs after every file is written and before the rename, so it sees the staging
  // directory as it will be moved.
  SnapshotHooks hooks{.before_rename_for_test = [&](const fs::path& staging, const fs::path&) {
    staging_mode = mode_of(staging);
    file_mode = mode_of(staging / "depth.pgm");
  }};
  auto result = write_snapshot(dest_.path(), set_, "frame_set_9", hooks);
  ASSERT_TRUE(result.has_value()) << error_of(result);
  // The staging directory is 0700 whatever the umask; the files inside are 0666 & ~027 = 0640.
  EXPECT_EQ(staging_mode, 0700u);
  EXPECT_EQ(file_mode, 0640u);
  // After the rename the directory follows the umask: 0777 & ~027 = 0750.
  EXPECT_EQ(mode_of(dest_.path() / "frame_set_9"), 0750u);
  EXPECT_EQ(listing(dest_.path()), std::vector<std::string>{"frame_set_9"});
}

TEST_F(SnapshotRename, ADirectoryThatAppearsAtTheFinalNameIsKept) {
  // Creates the final name after write_snapshot's own existence check has passed, so only the
  // rename step can refuse it.
  SnapshotHooks hooks{.before_rename_for_test = [](const fs::path&, const fs::path& final_path) {
    fs::create_directory(final_path);
  }};
  EXPECT_EQ(error_of(write_snapshot(dest_.path(), set_, "frame_set_9", hooks)),
            fmt::format("SNAPSHOT_ALREADY_EXISTS: snapshot destination already exists: {}",
                        (dest_.path() / "frame_set_9").string()));
  EXPECT_EQ(listing(dest_.path()), std::vector<std::string>{"frame_set_9"});
  // The intruding directory stays empty and no staging directory remains beside it.
  EXPECT_TRUE(listing(dest_.path() / "frame_set_9").empty());
}

}  // namespace
}  // namespace capture
