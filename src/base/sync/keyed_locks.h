// KeyedLocks<K>: one lock per key, made on first use and removed once no one holds or awaits it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/sync/basics.h"
#include "base/sync/locks.h"

namespace talvo::sync {

// KeyedLocks<K>: one mutex per key (per worktree, per agent), made on first use and removed once
// no guard holds or awaits it, so the table only holds keys in use. Locks for different keys are
// independent. A key's lock is in no order, and no child starts while it is held (the checked
// build aborts, naming the table). The KeyedLocks must outlive its guards.
template <class K, class Hash = std::hash<K>>
class KeyedLocks {
  struct Entry {
    std::mutex mu;
    std::size_t users = 0;  // guards holding or waiting for `mu`; guarded by the table lock
  };
  using Table = std::unordered_map<K, Entry, Hash>;
  using Slot = typename Table::value_type;  // nodes keep their address until erased

 public:
  // Holds the key's lock for as long as it lives. Move-only; belongs to the thread that took it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), slot_(other.slot_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if constexpr (kCheckedLocks) detail::rank_release(&slot_->second.mu);
      owner_->release(*slot_);
    }

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* owner, Slot* slot) : owner_(owner), slot_(slot) {}

    KeyedLocks* owner_;
    Slot* slot_;
  };

  // `name` names the table in the checked build's messages.
  explicit KeyedLocks(std::string_view name = "a keyed lock") : name_(name) {}
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;
  ~KeyedLocks() {
    if (!table_.empty()) detail::die("sync::KeyedLocks destroyed while a key is locked");
  }

  Guard lock(const K& key) {
    Slot* slot = nullptr;
    {
      std::lock_guard table_lock(mu_);
      slot = &*table_.try_emplace(key).first;
      ++slot->second.users;
    }
    // Taken without the table lock, so a long hold on one key never blocks the others.
    if constexpr (kCheckedLocks) detail::rank_acquire(0, name_, &slot->second.mu);
    slot->second.mu.lock();
    return Guard(this, slot);
  }

  // Keys currently held or awaited.
  std::size_t size() const {
    std::lock_guard table_lock(mu_);
    return table_.size();
  }

 private:
  void release(Slot& slot) {
    slot.second.mu.unlock();
    std::lock_guard table_lock(mu_);
    if (--slot.second.users == 0) table_.erase(table_.find(slot.first));
  }

  std::string_view name_;
  mutable std::mutex mu_;
  Table table_;
};

}  // namespace talvo::sync
