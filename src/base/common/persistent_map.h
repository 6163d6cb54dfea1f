// An ordered map whose versions share what they did not change. A copy of a map costs one shared
// pointer; `set` and `erase` change only the handle they are called on, building the path from the
// root to the changed entry anew (O(log n) new nodes) and sharing every other node with the copies
// taken before. A map that many readers hold while one writer keeps changing it is built this way:
// the writer changes its own handle and hands out copies, and a copy never changes afterwards.
//
// Nodes never change once built, so copies of one map may be read from any thread at once; a
// handle itself is not synchronised (one writer per handle, as for any value). An iterator stays
// valid as long as the map it came from (or a copy of it) lives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace talvo::persistent {

template <class K, class V, class Less = std::less<>>
class Map {
 public:
  using value_type = std::pair<const K, V>;

 private:
  struct Node;
  using Ptr = std::shared_ptr<const Node>;
  struct Node {
    value_type entry;
    Ptr left;
    Ptr right;
    std::size_t size;
    std::uint8_t height;
  };

 public:
  class const_iterator {
   public:
    using value_type = Map::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = const value_type&;
    using pointer = const value_type*;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return path_.back()->entry; }
    pointer operator->() const { return &path_.back()->entry; }
    const_iterator& operator++() {
      const Node* at = path_.back();
      if (at->right) {
        descend(at->right.get());
        return *this;
      }
      path_.pop_back();
      // Up until coming from a left child: that parent is next.
      while (!path_.empty() && path_.back()->right.get() == at) {
        at = path_.back();
        path_.pop_back();
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    // How many nodes lie from the root down to this entry's, both counted: what a lookup walked.
    std::size_t depth() const { return path_.size(); }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      if (a.path_.empty() || b.path_.empty()) return a.path_.empty() == b.path_.empty();
      return a.path_.back() == b.path_.back();
    }

   private:
    friend class Map;
    // The nodes from the root down to the current one; empty at the end.
    std::vector<const Node*> path_;

    void descend(const Node* node) {
      for (; node != nullptr; node = node->left.get()) path_.push_back(node);
    }
  };
  using iterator = const_iterator;

  std::size_t size() const { return size_of(root_); }
  bool empty() const { return root_ == nullptr; }

  const_iterator begin() const {
    const_iterator it;
    it.descend(root_.get());
    return it;
  }
  const_iterator end() const { return {}; }

  // The entry of the key; `end()` without one.
  template <class Key>
  const_iterator find(const Key& key) const {
    const_iterator it;
    for (const Node* node = root_.get(); node != nullptr;) {
      it.path_.push_back(node);
      if (less_(key, node->entry.first)) {
        node = node->left.get();
      } else if (less_(node->entry.first, key)) {
        node = node->right.get();
      } else {
        return it;
      }
    }
    return end();
  }
  // The value of the key; none without one.
  template <class Key>
  const V* get(const Key& key) const {
    for (const Node* node = root_.get(); node != nullptr;) {
      if (less_(key, node->entry.first)) {
        node = node->left.get();
      } else if (less_(node->entry.first, key)) {
        node = node->right.get();
      } else {
        return &node->entry.second;
      }
    }
    return nullptr;
  }
  template <class Key>
  bool contains(const Key& key) const {
    return get(key) != nullptr;
  }

  // Gives the key this value, in this handle only.
  void set(K key, V value) { root_ = insert(root_, value_type(std::move(key), std::move(value))); }
  // Takes the key out of this handle only; whether it was there.
  template <class Key>
  bool erase(const Key& key) {
    bool erased = false;
    root_ = remove(root_, key, erased);
    return erased;
  }
  void clear() { root_.reset(); }

  friend bool operator==(const Map& a, const Map& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  Ptr root_;
  [[no_unique_address]] Less less_;

  static std::size_t size_of(const Ptr& node) { return node ? node->size : 0; }
  static int height_of(const Ptr& node) { return node ? node->height : 0; }

  static Ptr make(value_type entry, Ptr left, Ptr right) {
    const auto height = static_cast<std::uint8_t>(1 + std::max(height_of(left), height_of(right)));
    const std::size_t size = 1 + size_of(left) + size_of(right);
    return std::make_shared<const Node>(
        Node{std::move(entry), std::move(left), std::move(right), size, height});
  }

  // A node of the entry over two subtrees whose heights differ by two at most, rotated back into
  // balance (an AVL tree: the heights of any node's subtrees differ by one at most).
  static Ptr balance(value_type entry, Ptr left, Ptr right) {
    const int hl = height_of(left);
    const int hr = height_of(right);
    if (hl > hr + 1) {
      if (height_of(left->left) >= height_of(left->right))
        return make(left->entry, left->left, make(std::move(entry), left->right, std::move(right)));
      const Ptr& mid = left->right;
      return make(mid->entry, make(left->entry, left->left, mid->left),
                  make(std::move(entry), mid->right, std::move(right)));
    }
    if (hr > hl + 1) {
      if (height_of(right->right) >= height_of(right->left))
        return make(right->entry, make(std::move(entry), std::move(left), right->left), right->right);
      const Ptr& mid = right->left;
      return make(mid->entry, make(std::move(entry), std::move(left), mid->left),
                  make(right->entry, mid->right, right->right));
    }
    return make(std::move(entry), std::move(left), std::move(right));
  }

  Ptr insert(const Ptr& node, value_type entry) const {
    if (!node) return make(std::move(entry), nullptr, nullptr);
    if (less_(entry.first, node->entry.first))
      return balance(node->entry, insert(node->left, std::move(entry)), node->right);
    if (less_(node->entry.first, entry.first))
      return balance(node->entry, node->left, insert(node->right, std::move(entry)));
    return make(std::move(entry), node->left, node->right);
  }

  // The subtree without its smallest entry, which goes to `out`.
  static Ptr remove_first(const Ptr& node, std::optional<value_type>& out) {
    if (!node->left) {
      out.emplace(node->entry);
      return node->right;
    }
    return balance(node->entry, remove_first(node->left, out), node->right);
  }

  template <class Key>
  Ptr remove(const Ptr& node, const Key& key, bool& erased) const {
    if (!node) return node;
    if (less_(key, node->entry.first)) {
      Ptr left = remove(node->left, key, erased);
      return erased ? balance(node->entry, std::move(left), node->right) : node;
    }
    if (less_(node->entry.first, key)) {
      Ptr right = remove(node->right, key, erased);
      return erased ? balance(node->entry, node->left, std::move(right)) : node;
    }
    erased = true;
    if (!node->left) return node->right;
    if (!node->right) return node->left;
    std::optional<value_type> next;
    Ptr right = remove_first(node->right, next);
    return balance(std::move(*next), node->left, std::move(right));
  }
};

}  // namespace talvo::persistent
