// One run per item on this node. Two runs of one item here would both pass
// the claim (the second finds the item "already claimed by this node",
// which is how a rerun after a crash or a park goes on) and both run the
// engine in the same project directory. A run therefore holds a lock of
// this node's for the item, from before the claim to the end of its
// outcome, and a second run that finds it held ends at once.
//
// The claim is keyed by the node's name and the item's id within one
// ledger, so the lock is too: its name is a hash of the ledger's identity
// (what the ledger itself says it is, never the text that named it: see
// ledger::Connection::identity), the node's name and the item's id. Every
// run of the node finds it in this user's private directory on the
// machine (config::run_state_dir), whatever its environment.
//
// The lock is an advisory lock on a file there. The kernel drops it when
// the holder dies however it dies, so a claim left by a crash is never
// mistaken for a live run; the file holds the holder's process id for the
// message a second run shows. The file is never removed: a run that
// opened it just as another let go would otherwise lock a file no longer
// in the directory while a third locked a new one, both holding "the"
// lock. The directory admits nobody else (see work/private_dir.h), so only
// this user, deliberately, could remove a held one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "work/private_dir.h"

namespace work {

// Why the lock was not taken.
struct LockRefusal {
  // Another run holds it; `pid` is the holder's when it wrote one.
  bool busy = false;
  std::optional<long> pid;
  // Otherwise: the lock could not be taken at all (a whole sentence).
  std::string error;
};

class ItemLock {
 public:
  // Takes the lock of `item_id` in the ledger whose identity is `ledger`
  // for the node named `node`, in the directory `dir`, without waiting.
  // Nodes of other names on the same machine (a test fleet) are other
  // nodes: the ledger's claim keeps them apart.
  static std::expected<ItemLock, LockRefusal> take(const PrivateDir& dir, std::string_view ledger,
                                                   std::string_view node, std::string_view item_id);

  ItemLock(ItemLock&& other) noexcept;
  ItemLock& operator=(ItemLock&&) = delete;
  ItemLock(const ItemLock&) = delete;
  ItemLock& operator=(const ItemLock&) = delete;
  // Lets go; the file stays for the next run.
  ~ItemLock();

 private:
  explicit ItemLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace work
