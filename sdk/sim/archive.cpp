/*
 * Builds the calibration archive bytes the simulated board serves. stereo_calib_ini renders the
 * ini text of a rectified pinhole pair. make_calibration_archive writes that text, or another
 * member, into a fresh temporary directory, runs tar and then gzip there through run, reads the
 * result back and removes the directory. Each ArchiveVariant changes one step: the member's path,
 * the tar format, zero padding of the tar, whether gzip runs at all, or cutting or padding the
 * compressed bytes. A failed tool or write ends the test through die.
 */
#include "sim/archive.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "sim/world_state.h"

// Passed to posix_spawnp so tar and gzip inherit this process's environment, including the PATH
// used to find them.
extern char** environ;

namespace kvz::sim {
namespace {

namespace fs = std::filesystem;

// Spawns argv[0], found on PATH, with its working directory set to directory. A non-empty output
// becomes the child's stdout (fd 1), created or truncated with mode 0600.
void run(const std::vector<std::string>& argv, const std::string& directory, const std::string& output = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; the strings stay owned by argv, which outlives the
  // child's start, and the array ends in nullptr as exec requires.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // A spawn error short-circuits before waitpid, so pid 0 is never waited on; death by a signal or
  // any non-zero exit also dies.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(fmt::format("{} failed while making the calibration archive", argv[0]));
  }
}

// Creates parent directories first, so nested members such as calib/ or the 120-character
// directory can be written; a failed open or write leaves the stream bad and dies.
void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) die("cannot write " + path);
}

std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  return bytes;
}

}  // namespace

// Both cameras share one set of intrinsics with zero distortion and identity rotations, so the
// pair is already rectified.
std::string stereo_calib_ini(const CameraConfig& camera) {
  const Intrinsics& k = camera.intrinsics;
  const double b = camera.baseline_mm;
  const auto row = [](std::initializer_list<double> values) {
    std::string out;
    // Nine significant digits, comma separated: row({1, 0, 0}) gives "1, 0, 0".
    for (double v : values) out += (out.empty() ? "" : ", ") + fmt::format("{:.9g}", v);
    return out;
  };
  const auto camera_block = [&](const char* name) {
    return fmt::format("[{}]\nfx = {:.9g}\ncx = {:.9g}\nfy = {:.9g}\ncy = {:.9g}\nk1 = 0\nk2 = 0\nk3 = 0\nk4 = 0\n\n", name,
                       k.fx, k.cx, k.fy, k.cy);
  };
  const auto matrix = [&](const char* name, int rows, int cols, std::vector<std::string> r) {
    std::string out = fmt::format("[{}]\nrows = {}\ncols = {}\n", name, rows, cols);
    for (std::size_t i = 0; i < r.size(); ++i) out += fmt::format("row{} = {}\n", i, r[i]);
    return out + "\n";
  };
  std::string ini = "# stereo calibration of the simulated camera\n";
  // For a 1280 by 720 camera this writes source_single_view_size = 1280x720.
  ini += fmt::format("[META]\nsource_single_view_size = {}x{}\n\n", k.width, k.height);
  ini += fmt::format("[GDC]\nrectified_width = {}\nrectified_height = {}\n\n", k.width, k.height);
  ini += camera_block("LEFT_CAM");
  ini += camera_block("RIGHT_CAM");
  const std::vector<std::string> identity{row({1, 0, 0}), row({0, 1, 0}), row({0, 0, 1})};
  ini += matrix("STEREO_R", 3, 3, identity);
  // The right camera sits the baseline away along x, in millimetres, hence the negative x
  // translation.
  ini += matrix("STEREO_T", 3, 1, {row({-b}), row({0}), row({0})});
  ini += matrix("R1", 3, 3, identity);
  ini += matrix("R2", 3, 3, identity);
  ini += matrix("P1", 3, 4, {row({k.fx, 0, k.cx, 0}), row({0, k.fy, k.cy, 0}), row({0, 0, 1, 0})});
  // The projection offset is -fx times baseline: fx 700 and baseline 60 give -42000.
  ini += matrix("P2", 3, 4, {row({k.fx, 0, k.cx, -k.fx * b}), row({0, k.fy, k.cy, 0}), row({0, 0, 1, 0})});
  ini += matrix("Q", 4, 4,
                {row({1, 0, 0, -k.cx}), row({0, 1, 0, -k.cy}), row({0, 0, 0, k.fx}), row({0, 0, 1.0 / b, 0})});
  return ini;
}

std::vector<std::uint8_t> make_calibration_archive(const CameraConfig& camera, ArchiveVariant variant) {
  std::string pattern = fs::temp_directory_path().string() + "/kvz-sim-archive-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern then names the created directory.
  if (!::mkdtemp(pattern.data())) die("cannot create a directory for the calibration archive");
  const std::string dir = pattern, tree = dir + "/tree";
  // The zero_size_member variant archives an empty ini, so its member has size 0.
  const std::string ini = variant == ArchiveVariant::zero_size_member ? "" : stereo_calib_ini(camera);
  // A fixed time makes one variant the same bytes on every call: the files
  // are written just now, and their time would change the gzip size.
  std::vector<std::string> tar{"tar", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
                               "-cf",  dir + "/out.tar", "-C", tree};
  switch (variant) {
    case ArchiveVariant::under_directory:
      write_text(tree + "/calib/stereo_calib.ini", ini);
      tar.push_back("calib/stereo_calib.ini");
      break;
    case ArchiveVariant::pax_header:
      write_text(tree + "/stereo_calib.ini", ini);
      // Inserted right after "tar" so the format options come before -cf.
      tar.insert(tar.begin() + 1, {"--format=pax", "--pax-option=comment=simulated"});
      tar.push_back("stereo_calib.ini");
      break;
    case ArchiveVariant::long_name: {
      // A 120-character directory makes the member path longer than the 100-byte ustar name field,
      // so GNU format must store it with a long-name entry.
      const std::string deep = std::string(120, 'd');
      write_text(tree + "/" + deep + "/stereo_calib.ini", ini);
      tar.insert(tar.begin() + 1, "--format=gnu");
      tar.push_back(deep + "/stereo_calib.ini");
      break;
    }
    case ArchiveVariant::no_ini_member:
      // This variant never uses ini; the archive holds only a readme.
      write_text(tree + "/calib/readme.txt", "no calibration here\n");
      tar.push_back("calib/readme.txt");
      break;
    default:
      // Every other variant stores stereo_calib.ini at the archive root.
      write_text(tree + "/stereo_calib.ini", ini);
      tar.push_back("stereo_calib.ini");
      break;
  }
  // tar runs in dir and -C tree makes member paths relative to tree.
  run(tar, dir);
  std::string to_compress = dir + "/out.tar";
  if (variant == ArchiveVariant::bomb || variant == ArchiveVariant::exactly_32_mib) {
    // The tar followed by zeros up to the decompressed size wanted; tar
    // readers stop at the end-of-archive blocks anyway.
    const std::uintmax_t target = 32u * 1024 * 1024 + (variant == ArchiveVariant::bomb ? 1 : 0);
    // Extends the tar with zero bytes to 33554432 bytes, or 33554433 for bomb.
    fs::resize_file(to_compress, target);
  }
  std::vector<std::uint8_t> bytes;
  if (variant == ArchiveVariant::plain_tar) {
    bytes = read_all(to_compress);
  } else {
    // -n leaves the name and timestamp out of the gzip header; -c writes to stdout, which run
    // sends to out.tar.gz.
    run({"gzip", "-9", "-n", "-c", to_compress}, dir, dir + "/out.tar.gz");
    bytes = read_all(dir + "/out.tar.gz");
    // Halving cuts off the end of the stream, including the trailer: 1000 bytes become 500.
    if (variant == ArchiveVariant::truncated_gzip) bytes.resize(bytes.size() / 2);
    // Junk after the gzip member: the size alone must refuse it.
    if (variant == ArchiveVariant::oversized) bytes.resize(32u * 1024 * 1024 + 1, 0x5a);
  }
  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing; the bytes are already in memory.
  fs::remove_all(dir, ec);
  return bytes;
}

}  // namespace kvz::sim
