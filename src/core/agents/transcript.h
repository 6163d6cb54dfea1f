// The blocks of an agent's conversation and their one JSON form.
//
// A transcript is a list of `Block` values, oldest first. The same JSON form travels everywhere a
// transcript is stored or sent: the cache file of an agent, the holder's lines, client pages, the
// transcript files of agentflow nodes and council members, undo records. Two writers produce it:
// the text writer (members in declaration order, straight into a byte buffer) and the value writer
// (a `Json`, so members come out in key order). The readers accept both and give the house error
// texts; reading from text refuses input nested 128 levels or deeper.
//
// Blocks are plain values: a block owns every text, list, nested block and JSON value inside it, and
// copying a block copies all of it. The message kinds (user, assistant, thought) sit in the block
// itself and the larger kinds out of line, so the long lists of messages a streaming agent builds do
// not pay for the largest kind in every slot. Nothing here holds state; every function is safe from any
// thread on values the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "git/git.h"

namespace talvo::transcript {

// A file or image attached to a user message.
struct UserAttachment {
  std::string kind;  // "image" or "file"
  std::string path;
  std::string name;
  std::optional<std::string> mime;
  std::optional<std::uint64_t> size;
  std::optional<std::string> source;  // "disk" or "clipboard"

  friend bool operator==(const UserAttachment&, const UserAttachment&) = default;
};

// One item of a plan.
struct PlanEntry {
  std::string text;
  std::string status;

  friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

// A value kept out of line: copies deeply and compares by value like the value itself. A moved-from
// box is empty and compares equal only to another empty one.
template <class T>
class Boxed {
 public:
  Boxed(const T& value) : p_(std::make_unique<T>(value)) {}        // NOLINT: converts like the value
  Boxed(T&& value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct Block {
  struct User {
    std::string text;
    std::vector<std::string> files;
    std::vector<UserAttachment> attachments;
    friend bool operator==(const User&, const User&) = default;
  };
  struct Assistant {
    std::string text;
    std::optional<std::string> message_id;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  struct Thought {
    std::string text;
    std::optional<std::string> message_id;
    friend bool operator==(const Thought&, const Thought&) = default;
  };
  struct Tool {
    std::string id;
    std::string name;
    std::string status;
    std::string detail;
    std::optional<std::string> vesk;  // the system's own command the call ran
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  struct Need {
    std::string id;
    std::string method;  // canonical
    Json params;
    std::string status;  // "pending", "answered", "cancelled"
    std::string answer;
    friend bool operator==(const Need&, const Need&) = default;
  };
  struct Plan {
    std::vector<PlanEntry> entries;
    std::optional<std::string> plan_id;
    std::optional<std::string> markdown;
    friend bool operator==(const Plan&, const Plan&) = default;
  };
  struct Subagent {
    std::string session_id;
    std::string title;
    std::string state;
    bool cancellable = false;
    std::vector<Block> blocks;
    friend bool operator==(const Subagent&, const Subagent&) = default;
  };
  struct Changes {
    std::string from;
    std::string to;
    std::vector<git::FileStat> files;
    friend bool operator==(const Changes&, const Changes&) = default;
  };

  // Declaration order is the kind order of the JSON form. Reach a kind through `as`.
  using Variant = std::variant<User, Assistant, Thought, Boxed<Tool>, Boxed<Need>, Boxed<Plan>,
                               Boxed<Subagent>, Boxed<Changes>>;
  Variant v;

  Block() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Block>)Block(T&& kind)
      : v(std::forward<T>(kind)) {}

  // The kind when the block is one, else null.
  template <class T>
  T* as() {
    if constexpr (kInline<T>) {
      return std::get_if<T>(&v);
    } else {
      auto* box = std::get_if<Boxed<T>>(&v);
      return box == nullptr ? nullptr : box->get();
    }
  }
  template <class T>
  const T* as() const {
    return const_cast<Block*>(this)->as<T>();
  }

  // "user", "assistant", "thought", "tool", "need", "plan", "subagent" or "changes".
  std::string_view tag() const;

  friend bool operator==(const Block&, const Block&) = default;

 private:
  template <class T>
  static constexpr bool kInline =
      std::is_same_v<T, User> || std::is_same_v<T, Assistant> || std::is_same_v<T, Thought>;
};

// Makes room for at least one more block. A transcript lives as long as its agent, so its list
// grows by a quarter (at least 8 blocks) rather than doubling, which would leave up to the list's
// own size in empty room behind every long transcript. Call before appending to a long-lived list.
void make_room(std::vector<Block>& blocks);

// ---------------------------------------------------------------------------------------------
// Text writer: compact JSON, members in declaration order, optional members left out when absent.

void write_json(std::string& out, const Block& b);
// "[" blocks separated by "," "]".
void write_json(std::string& out, std::span<const Block> blocks);
std::string to_text(const Block& b);
std::string to_text(std::span<const Block> blocks);

// ---------------------------------------------------------------------------------------------
// Value writer: the same members, as a value (keys sorted).

Json to_json(const Block& b);
Json to_json(std::span<const Block> blocks);
Json to_json(const UserAttachment& a);
Json to_json(std::span<const UserAttachment> attachments);
Json to_json(const PlanEntry& e);
Json to_json(std::span<const PlanEntry> entries);

// ---------------------------------------------------------------------------------------------
// Readers. Nested form: found by argument-dependent lookup from other records' readers (and from
// json::from_str / json::from_value, which give the text and value forms).

void decode(const Json& v, Block& out, json::Reader& r);
void decode(const Json& v, UserAttachment& out, json::Reader& r);
void decode(const Json& v, PlanEntry& out, json::Reader& r);

// Text (or bytes) and in-memory value forms of the readers above.
Result<Block> read_block(std::string_view text);
Result<std::vector<Block>> read_blocks(std::string_view text);
Result<Block> block_from_value(const Json& v);
Result<std::vector<Block>> blocks_from_value(const Json& v);

}  // namespace talvo::transcript
