/*
 * Tests how station_config_path finds scripts/config.kelmor.toml. It either takes
 * VORLIX_STATION_CONFIG as given or searches upward from the working directory, and it refuses a
 * candidate that others could have written. Whether group write counts is decided through an
 * AccountDatabase: FakeAccounts lets each case set the owner, a second user, group members and how
 * the user listing behaves, and system_accounts is checked against the real account. Further tests
 * cover how station_output_root maps a configuration path to its runs root, and how
 * read_config_text refuses files that are not plain, small UTF-8 text.
 */
#include "app/station/config/config_location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/station/config/config_reader.h"
#include "app/station/config/tests/config_text.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Each test runs in its own process (ctest runs cases one by one), so the
// working directory and the environment are ours to change.
class ConfigPathSearch : public ::testing::Test {
 protected:
  // The variable is cleared so a value from the outer environment cannot replace the upward
  // search. The working directory is saved here so TearDown can restore it after a test moves it.
  void SetUp() override {
    ::unsetenv("VORLIX_STATION_CONFIG");
    previous_ = fs::current_path();
  }
  void TearDown() override { fs::current_path(previous_); }

  // scripts/config.kelmor.toml under `root`, with owner-only write access.
  fs::path plant_config(const fs::path& root) {
    const fs::path file = root / "scripts" / "config.kelmor.toml";
    write_text(file, "[robot]\n");
    // Fixed modes make the planted candidate pass the write check whatever the umask is.
    fs::permissions(root / "scripts", fs::perms(0755));
    fs::permissions(file, fs::perms(0644));
    return file;
  }

  TempDir dir_;
  fs::path previous_;
};

// Accounts as a test presents them: "lqme" (this user) with `primary` as its
// primary group, "lqother" with `other_primary`, and the groups.
struct FakeAccounts final : AccountDatabase {
  std::vector<UserAccount> users;
  std::vector<GroupAccount> groups;
  // Names skipped by for_each_user that user() still finds by uid.
  std::vector<std::string> left_out_of_listing;  // as a directory that lists none of its users
  bool listing_breaks = false;

  FakeAccounts(gid_t primary, gid_t other_primary, std::vector<GroupAccount> group_list)
      : users{{"lqme", ::geteuid(), primary}, {"lqother", ::geteuid() + 1, other_primary}},
        groups(std::move(group_list)) {
    // Group 4242 exists in every case and lists lqother; it is lqother's primary group whenever a
    // case does not share the tree's group by primary.
    groups.push_back({4242, {"lqother"}});
  }
  std::optional<UserAccount> user(uid_t uid) const override {
    for (const UserAccount& u : users) {
      if (u.uid == uid) return u;
    }
    return std::nullopt;
  }
  std::optional<GroupAccount> group(gid_t gid) const override {
    for (const GroupAccount& g : groups) {
      if (g.gid == gid) return g;
    }
    return std::nullopt;
  }
  // A broken listing returns false at the first user not left out, so a listing whose users are
  // all left out never breaks. A visitor that returns false stops the walk, and that still counts
  // as a complete listing.
  bool for_each_user(const std::function<bool(const UserAccount&)>& visit) const override {
    for (const UserAccount& u : users) {
      if (std::ranges::find(left_out_of_listing, u.name) != left_out_of_listing.end()) continue;
      if (listing_breaks) return false;
      if (!visit(u)) return true;
    }
    return true;
  }
};

TEST_F(ConfigPathSearch, EnvironmentVariableMustNameARegularFile) {
  fs::create_directories(dir_ / "a");
  // Each refused value appears unchanged in the message: a directory, a missing file, and the
  // empty string.
  const std::pair<std::string, std::string> refused[] = {
      {(dir_ / "a").string(), (dir_ / "a").string()},
      {(dir_ / "missing.toml").string(), (dir_ / "missing.toml").string()},
      {"", ""},
  };
  // A valid file is present in the working directory, yet a set variable never falls back to the
  // search.
  plant_config(dir_.path());  // present but never searched for
  fs::current_path(dir_.path());
  for (const auto& [value, shown] : refused) {
    ::setenv("VORLIX_STATION_CONFIG", value.c_str(), 1);
    auto result = station_config_path();
    ASSERT_FALSE(result.has_value()) << value;
    EXPECT_EQ(result.error().message,
              "the station configuration pointed to by VORLIX_STATION_CONFIG does not exist: " + shown +
                  " (point it at scripts/config.kelmor.toml, or unset this environment variable)");
    EXPECT_EQ(result.error().code, "station_config");
  }
  // A relative value comes back exactly as given, not resolved against the working directory.
  write_text(dir_ / "a" / "mine.toml", "");
  ::setenv("VORLIX_STATION_CONFIG", "a/mine.toml", 1);
  auto relative = station_config_path();
  ASSERT_TRUE(relative.has_value()) << relative.error().message;
  EXPECT_EQ(*relative, fs::path("a/mine.toml"));
}

// x/scripts lacks the file, so the search must keep climbing from x/y to dir_.
TEST_F(ConfigPathSearch, SearchesUpwardPastAScriptsDirectoryWithoutTheFile) {
  const fs::path expected = plant_config(dir_.path());
  fs::create_directories(dir_ / "x" / "scripts");
  fs::create_directories(dir_ / "x" / "y");
  fs::current_path(dir_ / "x" / "y");
  auto found = station_config_path();
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, expected);
}

// A checkout made under the user's umask, with its group the user's private
// group or one shared with another user: group write is refused only then.
// A user the database does not list (a directory service that lists none)
// is still found by its id.
TEST_F(ConfigPathSearch, GroupWriteCountsOnlyWhenTheGroupIsShared) {
  using Names = std::vector<std::string>;
  using Members = std::optional<Names>;  // the tree's group's members; none: no such group
  // members set to nullopt means the database has no group with the tree's gid. refusal is the
  // mode text the error must contain.
  struct Case {
    const char* name;
    mode_t umask;
    Members members;
    bool other_in_group_by_primary;
    std::string refusal;  // empty: found
    bool owner_left_out_of_listing = false;
    bool listing_breaks = false;
    bool owner_unknown = false;
  };
  // For example, umask 002 leaves scripts at 775, which is refused unless the group is private: no
  // other member listed, no other user with it as primary group, the owner known and the listing
  // complete. Umask 000 gives 777, which is refused because others can write. Umask 022 gives 755,
  // which has no group write, so a shared group passes.
  const std::vector<Case> cases{
      {"umask 022, shared group", 022, Members(Names{"lqme", "lqother"}), true, ""},
      {"umask 002, private group", 002, Members(Names{}), false, ""},
      {"umask 002, private group listing its owner", 002, Members(Names{"lqme"}), false, ""},
      {"umask 002, another member listed", 002, Members(Names{"lqme", "lqother"}), false, "(mode 775)"},
      {"umask 002, another user's primary group", 002, Members(Names{}), true, "(mode 775)"},
      {"umask 002, a group the database does not know", 002, std::nullopt, false, "(mode 775)"},
      {"umask 000, private group", 000, Members(Names{}), false, "(mode 777)"},
      {"umask 002, private group of an owner the listing leaves out", 002, Members(Names{}), false, "",
       true},
      {"umask 002, a listing that breaks off", 002, Members(Names{}), false, "(mode 775)",
       false, true},
      {"umask 002, an owner the database does not know", 002, Members(Names{"lqme"}), false, "(mode 775)",
       false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    // The umask applies only while the tree is created, then the saved mask returns so later files
    // are unaffected.
    const mode_t saved = ::umask(c.umask);
    write_text(tree / "scripts" / "config.kelmor.toml", "[robot]\n");
    fs::create_directories(tree / "work");
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat((tree / "scripts").c_str(), &st), 0);
    const gid_t gid = st.st_gid;
    // lqme's primary group is the tree's group. lqother gets it too when the case shares it by
    // primary group, and 4242 otherwise.
    FakeAccounts accounts(gid, c.other_in_group_by_primary ? gid : 4242,
                          c.members ? std::vector<GroupAccount>{{gid, *c.members}} : std::vector<GroupAccount>{});
    if (c.owner_left_out_of_listing) accounts.left_out_of_listing.push_back("lqme");
    accounts.listing_breaks = c.listing_breaks;
    // Erasing the first entry removes lqme, so user(geteuid()) finds nobody.
    if (c.owner_unknown) accounts.users.erase(accounts.users.begin());
    // Starting in work makes the search reach scripts one level up.
    fs::current_path(tree / "work");
    auto found = station_config_path(accounts);
    if (c.refusal.empty()) {
      ASSERT_TRUE(found.has_value()) << found.error().message;
      EXPECT_EQ(*found, tree / "scripts" / "config.kelmor.toml");
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_NE(found.error().message.find(fmt::format("the directory {} is writable by group or others {}",
                                                       (tree / "scripts").string(), c.refusal)),
                std::string::npos)
          << found.error().message;
    }
  }
}

TEST_F(ConfigPathSearch, RefusesACandidateOthersCouldHavePlanted) {
  const fs::path file = plant_config(dir_.path());
  fs::create_directories(dir_ / "work");
  fs::current_path(dir_ / "work");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Both users have the file's group as primary, so the group is shared and any group write
  // counts.
  const FakeAccounts shared(st.st_gid, st.st_gid, {});

  fs::permissions(file, fs::perms(0666));
  auto writable_file = station_config_path(shared);
  ASSERT_FALSE(writable_file.has_value());
  EXPECT_NE(writable_file.error().message.find("is writable by group or others (mode 666)"), std::string::npos)
      << writable_file.error().message;
  EXPECT_EQ(writable_file.error().code, "station_config");

  fs::permissions(file, fs::perms(0644));
  // With the file back at 644, the group-writable directory alone is enough for a refusal, and the
  // message names that directory.
  fs::permissions(dir_ / "scripts", fs::perms(0775));
  auto writable_dir = station_config_path(shared);
  ASSERT_FALSE(writable_dir.has_value());
  EXPECT_NE(writable_dir.error().message.find("the directory " + (dir_ / "scripts").string()), std::string::npos)
      << writable_dir.error().message;

  fs::permissions(dir_ / "scripts", fs::perms(0755));
  // Only root can give the file to another uid, which is why the expected text says uid 0.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    auto foreign = station_config_path(shared);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_NE(foreign.error().message.find("is owned by uid 4242, which is neither you (uid 0) nor root"),
              std::string::npos)
        << foreign.error().message;
  }
}

// The system's own database answers for the account running this test as
// the rule needs it: the user by its id, its primary group by id, and a
// listing that ends, also when stopped early and started again.
TEST(SystemAccounts, AnswerForThisProcess) {
  const AccountDatabase& accounts = system_accounts();
  const std::optional<UserAccount> me = accounts.user(::geteuid());
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->uid, ::geteuid());
  EXPECT_FALSE(me->name.empty());
  const std::optional<GroupAccount> primary = accounts.group(me->primary_group);
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(primary->gid, me->primary_group);
  EXPECT_FALSE(accounts.user(0x7ffffff0).has_value());
  EXPECT_FALSE(accounts.group(0x7ffffff0).has_value());

  std::vector<std::string> listed;
  EXPECT_TRUE(accounts.for_each_user([&](const UserAccount& user) {
    listed.push_back(user.name);
    return true;
  }));
  ASSERT_FALSE(listed.empty());
  // A listing stopped after its first user, then started again, yields the same first name and
  // reports completion both times.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> first;
    EXPECT_TRUE(accounts.for_each_user([&](const UserAccount& user) {
      first.push_back(user.name);
      return false;
    }));
    EXPECT_EQ(first, std::vector<std::string>{listed.front()});
  }
}

TEST(StationOutputRoot, GrandparentOrTemporaryDirectory) {
  const fs::path temporary = fs::temp_directory_path() / "kvz-station" / "out";
  // The runs root is the configuration's grandparent plus out/station. /a/config.kelmor.toml has
  // grandparent / and so gives /out/station. A path with no directory above its parent, or no path
  // at all, falls back to the temporary directory.
  const std::pair<std::optional<fs::path>, fs::path> cases[] = {
      {fs::path("/repo/scripts/config.kelmor.toml"), "/repo/out/station"},
      {fs::path("/a/b/config.kelmor.toml"), "/a/out/station"},
      {fs::path("/a/config.kelmor.toml"), "/out/station"},
      {fs::path("scripts/config.kelmor.toml"), "out/station"},
      {fs::path("/config.kelmor.toml"), temporary},
      {fs::path("config.kelmor.toml"), temporary},
      {std::nullopt, temporary},
  };
  for (const auto& [config, root] : cases) EXPECT_EQ(station_output_root(config), root);
}

// The runs a test makes under its temporary configuration end with its
// temporary directory, wherever in it the tests place the file.
TEST(StationOutputRoot, TheTestDirectoryTakesTheRunsOfItsConfiguration) {
  for (const char* placed : {"config.kelmor.toml", "scripts/config.kelmor.toml"}) {
    SCOPED_TRACE(placed);
    fs::path run;
    {
      TempDir dir;
      // Placed at the top, the grandparent is TempDir's outer folder; placed under scripts, it is
      // the inner station directory. Both lie inside the folder the destructor removes.
      run = station_output_root(dir.path() / placed) / fmt::format("20240101-000000-{}", ::getpid());
      fs::create_directories(run);
    }
    std::error_code ec;
    // Checked only after TempDir's scope ends. remove_all clears a leaked run so it does not pile
    // up.
    const bool left = fs::exists(run, ec);
    fs::remove_all(run, ec);
    EXPECT_FALSE(left) << run << " outlived the test's temporary directory";
  }
}

TEST(ReadConfigFile, RefusesWhatIsNoPlainSmallTextFile) {
  TempDir dir;
  const fs::path fifo = dir / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit; the expected message gives the counts as 1048577 and 1048576.
  write_text(dir / "big.toml", std::string(kMaxConfigBytes + 1, '#'));
  write_text(dir / "latin1.toml", "id = \"caf\xE9\"\n");
  fs::create_directories(dir / "folder.toml");

  const std::pair<fs::path, std::string> cases[] = {
      {fifo, "not a regular file (a station configuration is a plain TOML file)"},
      {"/dev/zero", "not a regular file (a station configuration is a plain TOML file)"},
      {dir / "folder.toml", "not a regular file (a station configuration is a plain TOML file)"},
      {dir / "big.toml", "the file holds 1048577 bytes, more than the 1048576 bytes any station configuration needs"},
      {dir / "latin1.toml", "stream did not contain valid UTF-8"},
  };
  for (const auto& [path, reason] : cases) {
    // The elapsed-time bound catches a read that blocks on the FIFO or streams /dev/zero without
    // end.
    const auto started = std::chrono::steady_clock::now();
    auto result = read_config_text(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_TRUE(result.error().is<config_error::ReadFailed>());
    EXPECT_EQ(result.error().text(), "Failed to read config " + path.string() + ": " + reason);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << path;  // never hangs
  }
  // A file of exactly kMaxConfigBytes is accepted, so the limit is inclusive.
  write_text(dir / "exact.toml", std::string(kMaxConfigBytes, '#'));
  EXPECT_TRUE(read_config_text(dir / "exact.toml").has_value());
}

}  // namespace
}  // namespace station
