// One run per item on this node. Two runs of one item here would both pass
// the claim (the second finds the item "already claimed by this node",
// which is how a rerun after a crash or a park goes on) and both run the
// engine in the same project directory. A run therefore holds a lock of
// this node's for the item, from before the claim to the end of its
// outcome, and a second run that finds it held ends at once.
//
// The lock is an advisory lock on a file in a private directory (see
// work/private_dir.h), named by a hash of the ledger, the node's name and
// the item's id. The kernel drops it when the holder dies however it dies,
// so a claim left by a crash is never mistaken for a live run; the file
// holds the holder's process id for the message a second run shows.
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
  // Takes the lock of `item_id` on the ledger `ledger` (any text naming it
  // the same way on every run) for the node named `node`, in the directory
  // `dir`, without waiting. Nodes of other names on the same machine (a
  // test fleet, several users' homes) are other nodes: the ledger's claim
  // keeps them apart.
  static std::expected<ItemLock, LockRefusal> take(const std::string& dir, std::string_view ledger,
                                                   std::string_view node, std::string_view item_id);

  ItemLock(ItemLock&& other) noexcept;
  ItemLock& operator=(ItemLock&&) = delete;
  ItemLock(const ItemLock&) = delete;
  ItemLock& operator=(const ItemLock&) = delete;
  // Lets go: the file is removed while still held, so no later run locks
  // a file that is no longer in the directory.
  ~ItemLock();

 private:
  ItemLock(PrivateDir dir, std::string name, int fd)
      : dir_(std::move(dir)), name_(std::move(name)), fd_(fd) {}

  PrivateDir dir_;
  std::string name_;
  int fd_ = -1;
};

}  // namespace work
