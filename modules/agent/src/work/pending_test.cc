#include "work/pending.h"

#include "work/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace work {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path = fs::temp_directory_path() /
                     ("kestrel-pending-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

ledger::WorkItem claimed(std::string id, std::string stamp) {
  ledger::WorkItem item;
  item.id = std::move(id);
  item.claimed_at = std::move(stamp);
  return item;
}

Report full_report() {
  Report r;
  r.ok = true;
  r.text = "done\nsecond line";
  r.model = "m";
  r.session_id = "s-1";
  r.actions = {{"shell", "ls", "approved", "fine"}, {"edit", "a.c", "rejected", "no"}};
  r.verification_summary = "tests pass";
  return r;
}

// Reports of one ledger kept in `dir`.
KeptReports in(const std::string& dir, std::string ledger = "sqlite 1 2") {
  return KeptReports{dir, std::move(ledger), std::nullopt};
}

// The kept outcome for `item` of node-a, which the test expects to find.
std::optional<KeptOutcome> found(const KeptReports& dir, const ledger::WorkItem& item,
                                 const std::string& node = "node-a") {
  auto kept = kept_outcome(dir, item, node);
  EXPECT_TRUE(kept) << kept.error();
  return kept ? *kept : std::nullopt;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What is kept reads back as the same evidence, for the same claim only.
TEST(KeptOutcome, BelongsToOneClaimOfOneNodeInOneLedger) {
  TempDir tmp;
  const KeptReports dir = in(tmp.path + "/kestrel-0");
  const auto item = claimed("g-1", "2026-01-01T00:00:00.000Z");
  ASSERT_EQ(keep_outcome(dir, item, "node-a", full_report(), 1234), "");

  EXPECT_FALSE(found(dir, item, "node-b"));
  // The same id, node and stamp in another ledger is another item.
  EXPECT_FALSE(found(in(dir.dir, "sqlite 1 3"), item));
  auto kept = found(dir, item);
  ASSERT_TRUE(kept);
  EXPECT_EQ(evidence(kept->report), evidence(full_report()));
  EXPECT_EQ(kept->duration_ms, 1234u);

  // A later claim of the same item drops what the earlier one kept.
  EXPECT_FALSE(found(dir, claimed("g-1", "2026-01-02T00:00:00.000Z")));
  EXPECT_FALSE(found(dir, item));

  ASSERT_EQ(keep_outcome(dir, item, "node-a", full_report(), 1), "");
  forget_outcome(dir, item, "node-a");
  EXPECT_FALSE(found(dir, item));
}

// A report an earlier version kept beside the session store (named by node
// and id alone, no ledger in it) is still found for its claim, and
// forgotten with it.
TEST(KeptOutcome, AReportOfTheEarlierPlaceIsStillFound) {
  EXPECT_FALSE(pending_dir("none"));
  EXPECT_EQ(pending_dir("/s/agent.db"), "/s/agent.db.pending");
  TempDir tmp;
  const std::string legacy = tmp.path + "/agent.db.pending";
  fs::create_directories(legacy);
  fs::permissions(legacy, fs::perms::owner_all, fs::perm_options::replace);
  const auto item = claimed("g-1", "2026-01-01T00:00:00.000Z");
  const std::string file = legacy + "/" + stable_hash({"node-a", "g-1"}) + ".json";
  std::ofstream(file) << R"({"node":"node-a","id":"g-1","claimed_at":"2026-01-01T00:00:00.000Z",)"
                      << R"("duration_ms":7,"report":{"ok":true,"text":"old"}})" << "\n";
  KeptReports store = in(tmp.path + "/kestrel-0");
  EXPECT_FALSE(found(store, item));
  store.legacy_dir = legacy;
  auto kept = found(store, item);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->report.text, "old");
  forget_outcome(store, item, "node-a");
  EXPECT_FALSE(fs::exists(file));
}

// Only this user's own files, in a directory of its own, are kept and
// trusted: a forged report is never taken for one.
TEST(KeptOutcome, IsPrivateAndRefusesWhatAnotherUserCouldHavePlanted) {
  TempDir tmp;
  const auto item = claimed("g-1", "2026-01-01T00:00:00.000Z");
  const std::string path = tmp.path + "/run/kestrel-0";
  const KeptReports dir = in(path);
  ::umask(022);
  ASSERT_EQ(keep_outcome(dir, item, "node-a", full_report(), 1), "");
  EXPECT_EQ(mode_of(path), 0700u);
  ASSERT_EQ(std::distance(fs::directory_iterator(path), fs::directory_iterator()), 1);
  const std::string file = fs::directory_iterator(path)->path();
  EXPECT_EQ(mode_of(file), 0600u);

  // The directory as a link to one that holds a forged report: refused,
  // for reading and for keeping alike.
  const std::string linked = tmp.path + "/linked.pending";
  fs::create_directory_symlink(path, linked);
  EXPECT_FALSE(kept_outcome(in(linked), item, "node-a"));
  EXPECT_NE(keep_outcome(in(linked), item, "node-a", full_report(), 1), "");
  EXPECT_FALSE(pending_dir_usable(linked));
  EXPECT_TRUE(pending_dir_usable(path));
  EXPECT_TRUE(pending_dir_usable(tmp.path + "/absent"));

  // A directory other users may write in: anyone could have put the
  // report there.
  for (const fs::perms open : {fs::perms::group_write, fs::perms::others_read}) {
    fs::permissions(path, open, fs::perm_options::add);
    EXPECT_FALSE(kept_outcome(dir, item, "node-a"));
    EXPECT_NE(keep_outcome(dir, item, "node-a", full_report(), 1), "");
    EXPECT_FALSE(pending_dir_usable(path));
    fs::permissions(path, open, fs::perm_options::remove);
  }
  EXPECT_TRUE(found(dir, item));

  // A report file that is a link to another file is not read, and keeping
  // replaces the link instead of writing through it.
  const std::string target = tmp.path + "/victim";
  std::ofstream(target) << "precious";
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_FALSE(kept_outcome(dir, item, "node-a"));
  ASSERT_EQ(keep_outcome(dir, item, "node-a", full_report(), 1), "");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(fs::file_size(target), 8u);

  if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root to make";
  // A file, or the whole directory, of another user's.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(kept_outcome(dir, item, "node-a"));
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_TRUE(found(dir, item));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(kept_outcome(dir, item, "node-a"));
  EXPECT_FALSE(pending_dir_usable(path));
  EXPECT_NE(keep_outcome(dir, item, "node-a", full_report(), 1), "");
}

}  // namespace
}  // namespace work
