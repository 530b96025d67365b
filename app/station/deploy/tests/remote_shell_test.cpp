// The ssh/scp lists, quoting for the board's shell (checked against real
// shells), and the small texts of every deploy message.

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/station/deploy/deploy_transport.h"
#include "app/station/deploy/remote_shell.h"
#include "app/station/deploy/video_nodes.h"
#include "base/utf8.h"

namespace station::deploy {
namespace {

using Args = std::vector<std::string>;

// The cases expect bare output only when every byte is in the set on the "A-z0_9" line; empty,
// space, brackets or non-ASCII bytes get single quotes.
TEST(ShellQuote, Cases) {
  EXPECT_EQ(shell_quote(""), "''");
  // A single quote closes the quoting, adds an escaped quote and reopens: 'it' + \' + 's', nine
  // bytes in all.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("it's").size(), 9u);
  EXPECT_EQ(shell_quote("stereo-pipeline.service"), "stereo-pipeline.service");
  EXPECT_EQ(shell_quote("A-z0_9%+,-./:=@"), "A-z0_9%+,-./:=@");
  // The brackets are glob characters, so the pgrep pattern is quoted.
  EXPECT_EQ(shell_quote("[l]umiquart_stereo_depth_live"), "'[l]umiquart_stereo_depth_live'");
  EXPECT_EQ(shell_quote("caf\xC3\xA9"), "'caf\xC3\xA9'");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
}

// Aims for 0 to 64 bytes but appends whole pieces, so a word can overshoot; raw bytes run 1 to
// 255, so no word holds the NUL used as separator.
std::string random_word(std::mt19937& rng) {
  static const std::vector<std::string> tricky = {"'", "\\", "$", "`", "\"", "\n", " ", "\xC3\xA9", "\xE2\x82\xAC",
                                                  "'\\''", "$(", "*", "~", "!", "\t"};
  std::uniform_int_distribution<int> length(0, 64);
  std::uniform_int_distribution<int> kind(0, 2);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<std::size_t> pick(0, tricky.size() - 1);
  std::string word;
  const int n = length(rng);
  while (static_cast<int>(word.size()) < n) {
    // One kind in three adds a raw byte; the other two add a shell-special piece.
    if (kind(rng) == 0)
      word += static_cast<char>(byte(rng));
    else
      word += tricky[pick(rng)];
  }
  return word;
}

// Each word is printed by "printf %s <quoted>" in a real shell; a NUL between
// words (no word holds one) lets one shell run check a batch.
TEST(ShellQuote, RoundTripsThroughRealShells) {
  std::vector<std::string> shells = {"dash", "bash"};
  // dash and bash are required; busybox ash joins only where /bin/busybox is executable.
  if (::access("/bin/busybox", X_OK) == 0) shells.push_back("busybox ash");
  // The fixed seed gives the same 10000 words on every run, so a failing batch can be reproduced.
  std::mt19937 rng(12345);
  std::vector<std::string> words;
  for (int i = 0; i < 10000; ++i) words.push_back(random_word(rng));
  // 200 words per shell run, so 10000 words take 50 runs for each shell.
  constexpr std::size_t kBatch = 200;
  for (const auto& shell : shells) {
    for (std::size_t first = 0; first < words.size(); first += kBatch) {
      std::string script;
      std::string expected;
      for (std::size_t i = first; i < std::min(words.size(), first + kBatch); ++i) {
        // The word goes to %s as an argument, never as the format, so % and backslashes in it
        // print literally; printf '\000' then writes the separator.
        script += "printf %s " + shell_quote(words[i]) + "; printf '\\000';\n";
        expected += words[i];
        expected += '\0';
      }
      // "busybox ash" is one entry of the list but two words of argv.
      Args argv = shell == "busybox ash" ? Args{"busybox", "ash", "-c", script} : Args{shell, "-c", script};
      // The runner decodes its output as UTF-8, so the words' bytes are
      // compared after the same decoding (NUL ends every word, so the
      // decoding of the batch is that of each word).
      const auto out = run_with_timeout(argv, shell, 60);
      ASSERT_EQ(out.status, 0) << shell << ": " << out.stderr_text;
      // The batch offset in the message points to the 200 words to inspect.
      ASSERT_EQ(out.stdout_text, base::sanitize_utf8(expected)) << shell << " batch at " << first;
    }
  }
}

TEST(RemoteArguments, ExactLists) {
  // Batch mode and a five-second connect timeout; "--" ends the options, and the command travels
  // as one final argument.
  EXPECT_EQ(ssh_arguments("root@10.0.0.1", "ls -l", false),
            (Args{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "--", "root@10.0.0.1", "ls -l"}));
  // In background the command is quoted for sh -c, detached by nohup, logged, and ended by &, so
  // ssh returns at once; "sync" needs no quotes.
  EXPECT_EQ(ssh_arguments("root@b", "sync", true).back(), "nohup sh -c sync >/tmp/station_capture_mode.log 2>&1 &");
  EXPECT_EQ(ssh_arguments("root@b", "systemctl restart x; echo 'a'", true).back(),
            "nohup sh -c 'systemctl restart x; echo '\\''a'\\''' >/tmp/station_capture_mode.log 2>&1 &");
  // -q quiets scp, and the target is the host and the remote path joined by ':'.
  EXPECT_EQ(scp_arguments("root@b", "/tmp/x y", "/opt/d/x y"),
            (Args{"scp", "-q", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "--", "/tmp/x y", "root@b:/opt/d/x y"}));
  // Because of "[l]", the pattern does not match its own text in the shell's command line; PIDs
  // are sorted as text and joined by commas, e.g. "12,345,".
  EXPECT_EQ(pid_query_text(), "pgrep -f '[l]umiquart_stereo_depth_live' 2>/dev/null | sort | tr '\\n' ','");
  EXPECT_EQ(unit_query_text("stereo-pipeline.service"), "systemctl is-active stereo-pipeline.service 2>/dev/null");
  EXPECT_EQ(unit_query_text("a b"), "systemctl is-active 'a b' 2>/dev/null");
}

TEST(RemoteArguments, BoardHostCheck) {
  for (const char* good : {"10.215.214.1", "board", "r7x2-01.local", "a", "0.0.0.0"}) EXPECT_TRUE(valid_board_host(good)) << good;
  for (const char* bad : {"", " 10.0.0.1", "10.0.0.1 ", "-oProxyCommand=x", "x;touch", "$(x)", "root@b", "b-", ".b",
                          "a b", "b\n", "host:dir"})
    EXPECT_FALSE(valid_board_host(bad)) << bad;
}

TEST(Texts, OutputSummary) {
  // The first non-blank line of the first field wins over the second field.
  EXPECT_EQ(output_summary({"first\nsecond\n", " \n\t", 1}), "first");
  EXPECT_EQ(output_summary({"", "", 1}), "(no output)");
  // Leading blanks are dropped while trailing ones stay.
  EXPECT_EQ(output_summary({"", "  oops \nmore", 1}), "oops ");
  EXPECT_EQ(output_summary({"", "lost\r\nmore\r\n", 255}), "lost");
  // The CR before LF is removed, and the line made only of '@' is passed over for the warning
  // line.
  EXPECT_EQ(output_summary({"", "@@@@@@@@@@@\r\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n@@@@\n", 255}),
            "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @");
}

TEST(Texts, SecondsText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {60.0, "60"}, {15.0, "15"}, {1.5, "1.5"}, {2.5, "2.5"}, {0.125, "0.125"}, {0.1 + 0.2, "0.3"}, {0.2, "0.2"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(seconds_text(value), text) << value;
}

TEST(Texts, VideoNodes) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "lq_video_nodes";
  // Removing first keeps files from an earlier run from adding entries.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const char* name : {"video2", "video", "vid0", "v4l-subdev0", "video10", "video1"}) std::ofstream(dir / name);
  const auto d = dir.string();
  // "vid0" and "v4l-subdev0" are dropped, bare "video" is kept, and byte order puts video10 before
  // video2.
  EXPECT_EQ(list_host_uvc_nodes(d), (Args{d + "/video", d + "/video1", d + "/video10", d + "/video2"}));
  EXPECT_TRUE(list_host_uvc_nodes(d + "/absent").empty());
  std::filesystem::remove_all(dir);
}

TEST(Services, ClockSleepReturnsAtOnceForNonPositiveOrNonFinite) {
  base::ManualClock manual;
  ClockDeployClock clock(manual);
  const auto start = clock.now();
  // Non-positive, NaN and infinite durations leave the manual clock where it was; 1.5 then moves
  // it by exactly 1500 ms.
  for (double s : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) clock.sleep(s);
  EXPECT_EQ(clock.now(), start);
  clock.sleep(1.5);
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1500));
}

TEST(Services, TextFileReader) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "lq_text_reader";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "good") << "KVZ00\n";
  std::ofstream(dir / "bad") << "a\xFF";
  // One byte past kMaxTextFileBytes, so the size limit is what refuses it.
  std::ofstream(dir / "big") << std::string(SystemTextFileReader::kMaxTextFileBytes + 1, 'x');
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  SystemTextFileReader reader;
  EXPECT_EQ(reader.read((dir / "good").string()).value_or("?"), "KVZ00\n");
  for (const char* name : {"bad", "big", "fifo", "absent"}) {
    // Invalid UTF-8, an oversized file, a FIFO with no writer and a missing path each give no
    // value, and read_or_empty turns each into "".
    EXPECT_FALSE(reader.read((dir / name).string()).has_value()) << name;
    EXPECT_EQ(reader.read_or_empty((dir / name).string()), "") << name;
  }
  // The path is handed over as text, so the kernel resolves "link/..".
  std::filesystem::create_directories(dir / "usb" / "intf");
  std::ofstream(dir / "usb" / "serial") << "S1";
  std::filesystem::create_directories(dir / "net" / "eth");
  // net/eth/device points at usb/intf, so the kernel takes "device/.." to usb and finds
  // usb/serial; lexical tidying would look for net/eth/serial instead.
  std::filesystem::create_directory_symlink(dir / "usb" / "intf", dir / "net" / "eth" / "device");
  EXPECT_EQ(reader.read_or_empty((dir / "net/eth/device/../serial").string()), "S1");
  std::filesystem::remove_all(dir);
}

TEST(Services, SystemLocalCommandLabelsWithTheProgram) {
  SystemLocalCommand local;
  // The message names argv[0] and the timeout in seconds; an empty argv leaves the program name
  // empty, hence "cannot run :".
  EXPECT_EQ(local.run({"sh", "-c", "sleep 5"}, 0.1).stderr_text, "sh timed out (0.1s)");
  EXPECT_EQ(local.run({}, 1).stderr_text, "cannot run : the command is empty");
}

}  // namespace
}  // namespace station::deploy
