/*
 * Turns GitHub JSON into work items and derives what the polls need from them. Small readers walk
 * a member path and give an absent value where a step is missing or has the wrong type, so
 * parse_item and parse_rest can fill a WorkItem from partial input without failing. On top of
 * these sit the sorted client list, the change lists with their dedup keys, the cache key of a
 * single item and the shortened body text. Nothing here keeps state or calls out; results own
 * their data, except for the pointers items_at hands to its neighbours.
 */
#include "github/items.h"

#include <algorithm>
#include <limits>

#include "base/common/text.h"
#include "github/gh.h"

namespace talvo::github {
namespace {

// The member at `path`, null when a step is missing or meets something that is not an object.
const Json* items_at(const Json& v, std::initializer_list<std::string_view> path) {
  // The result points into `v`, so it is valid only while `v` lives unchanged. An empty path gives
  // `v` itself.
  const Json* cur = &v;
  for (const auto step : path) {
    if (!cur->is_object()) return nullptr;
    const auto it = cur->find(step);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A member of another type, JSON null included, reads the same as a missing one.
std::optional<std::string> items_text(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* found = items_at(v, path);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string items_text_or_empty(const Json& v, std::initializer_list<std::string_view> path) {
  return items_text(v, path).value_or("");
}

// Unset stays distinct from false: no value means the input did not say.
std::optional<bool> items_bool(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* found = items_at(v, path);
  if (found == nullptr || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// The decimal text of an integer that fits a signed 64-bit value; empty otherwise.
std::string items_number(const Json& v) {
  const Json* n = items_at(v, {"number"});
  if (n == nullptr) return {};
  if (n->is_number_unsigned()) {
    const auto u = n->get<std::uint64_t>();
    // The unsigned branch comes first because larger values would turn negative if read as a
    // signed integer. 42 gives "42"; 9223372036854775808, one past the signed maximum, gives empty
    // text.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return std::to_string(u);
  }
  if (n->is_number_integer()) return std::to_string(n->get<std::int64_t>());
  return {};
}

// Only A to Z change, independent of the locale and leaving UTF-8 bytes alone: "NOT_PLANNED"
// becomes "not_planned".
std::string items_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// For each element of the array at `list`, the text at its `member`; elements without one skipped.
std::vector<std::string> items_names(const Json& v, std::string_view list, std::string_view member) {
  std::vector<std::string> out;
  const Json* arr = items_at(v, {list});
  if (arr == nullptr || !arr->is_array()) return out;
  for (const Json& e : *arr) {
    if (auto t = items_text(e, {member})) out.push_back(std::move(*t));
  }
  return out;
}

// A JSON null counts as absent. GitHub sends merged_at as null for a pull request that was not
// merged, so a plain existence test would take each closed one for merged.
bool items_present(const Json* v) { return v != nullptr && !v->is_null(); }

// REST reports a merged pull request as "closed"; only merged_at tells the two apart. It sits at
// the top of a pull-request object but under pull_request in an issues-list object, so both places
// are tried. A missing state counts as "open", and an issue's state passes through as it is.
std::string rest_state(const Json& v, std::string_view kind) {
  std::string state = items_text(v, {"state"}).value_or("open");
  if (kind != "pr" || state == "open") return state;
  if (items_present(items_at(v, {"merged_at"})) ||
      items_present(items_at(v, {"pull_request", "merged_at"}))) {
    return "merged";
  }
  return state;
}

// An explicit fork flag settles it; otherwise the owners of head and base are compared, and both
// must be known to differ. A head repository that is missing or null gives false.
bool rest_fork(const Json& v) {
  const Json* head_repo = items_at(v, {"head", "repo"});
  if (head_repo == nullptr || head_repo->is_null()) return false;
  if (items_bool(*head_repo, {"fork"}) == true) return true;
  const auto head_owner = items_text(*head_repo, {"owner", "login"});
  const auto base_owner = items_text(v, {"base", "repo", "owner", "login"});
  return head_owner && base_owner && *head_owner != *base_owner;
}

}  // namespace

Json WorkItems::to_json() const {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.to_json());
  return Json{{"repo", repo}, {"items", std::move(list)}, {"checked_at", checked_at}};
}

std::string_view name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::opened: return "opened";
    case ChangeKind::closed: return "closed";
    case ChangeKind::merged: return "merged";
  }
  // Reached only by a value outside the enum. The words above end the dedup keys, so renaming one
  // changes the keys built from then on.
  return "opened";
}

// Reads the camelCase members of `gh` output. Assignees, requested reviewers and milestone are not
// read here and keep their defaults; parse_rest fills them.
WorkItem parse_item(const Json& v, std::string_view kind) {
  WorkItem item;
  item.kind = std::string(kind);
  item.id = items_number(v);
  item.title = items_text_or_empty(v, {"title"});
  item.url = items_text_or_empty(v, {"url"});
  item.author = items_text_or_empty(v, {"author", "login"});
  item.updated_at = items_text_or_empty(v, {"updatedAt"});
  item.state = "open";
  if (auto reason = items_text(v, {"stateReason"})) item.state_reason = items_lower(std::move(*reason));
  item.labels = items_names(v, "labels", "name");
  item.head_ref = items_text(v, {"headRefName"});
  item.base_ref = items_text(v, {"baseRefName"});
  item.cross_repo = items_bool(v, {"isCrossRepository"});
  item.body = items_text(v, {"body"});
  return item;
}

// Reads the snake_case members of REST objects. The link comes from html_url, since a REST
// object's own url names the API resource and not the page. cross_repo is set for pull requests
// only and stays unset for issues.
WorkItem parse_rest(const Json& v, std::string_view kind) {
  WorkItem item;
  item.kind = std::string(kind);
  item.id = items_number(v);
  item.title = items_text_or_empty(v, {"title"});
  item.url = items_text_or_empty(v, {"html_url"});
  item.author = items_text_or_empty(v, {"user", "login"});
  item.updated_at = items_text_or_empty(v, {"updated_at"});
  item.state = rest_state(v, kind);
  if (auto reason = items_text(v, {"state_reason"})) item.state_reason = items_lower(std::move(*reason));
  item.labels = items_names(v, "labels", "name");
  item.assignees = items_names(v, "assignees", "login");
  item.review_requested = items_names(v, "requested_reviewers", "login");
  item.milestone = items_text(v, {"milestone", "title"});
  item.head_ref = items_text(v, {"head", "ref"});
  item.base_ref = items_text(v, {"base", "ref"});
  if (kind == "pr") item.cross_repo = rest_fork(v);
  item.body = items_text(v, {"body"});
  return item;
}

// An element lacking some members still gives a Comment with empty fields, so the result has as
// many entries as the array. Anything but an array gives none.
std::vector<Comment> parse_comments(const Json& list) {
  std::vector<Comment> out;
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    out.push_back(Comment{items_text_or_empty(e, {"author", "login"}), items_text_or_empty(e, {"body"}),
                          items_text_or_empty(e, {"createdAt"})});
  }
  return out;
}

WorkItems view(const RepoState& state) {
  WorkItems out{state.repo, {}, state.last_ok};
  out.items.reserve(state.items.size());
  for (const auto& [k, item] : state.items) out.items.push_back(item);
  // Both comparisons are by text. GitHub's timestamps have a fixed-width UTC form, so the greater
  // text is the later time. Ids are not compared as numbers: with equal times "10" comes before
  // "9".
  std::ranges::stable_sort(out.items, [](const WorkItem& a, const WorkItem& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.id < b.id;
  });
  return out;
}

// Taken by value because sorting reorders them. {"a", "a", "b"} and {"a", "b", "b"} stay different
// after sorting.
bool same_members(std::vector<std::string> a, std::vector<std::string> b) {
  std::ranges::sort(a);
  std::ranges::sort(b);
  return a == b;
}

// Item 12 of "o/r", once merged, gives "github:o/r#12:merged". The item's kind is left out: issues
// and pull requests of one repository share a single number sequence.
std::string dedup_key(std::string_view repo, const WorkItem& item, ChangeKind kind) {
  return "github:" + std::string(repo) + "#" + item.id + ":" + std::string(name(kind));
}

// Keys keep the order of `changes`, one for each, so the two lists can be walked side by side.
std::vector<std::string> dedup_keys(std::string_view repo, const std::vector<Change>& changes) {
  std::vector<std::string> out;
  out.reserve(changes.size());
  for (const auto& c : changes) out.push_back(dedup_key(repo, c.item, c.kind));
  return out;
}

// A merged item gives opened and merged, a closed one opened and closed, an open one just opened.
// full_sync uses this where there is no earlier state to compare with.
std::vector<Change> current_keys(const WorkItem& item) {
  std::vector<Change> out{{item, ChangeKind::opened}};
  if (item.state == "closed") out.push_back({item, ChangeKind::closed});
  if (item.state == "merged") out.push_back({item, ChangeKind::merged});
  return out;
}

std::string item_key(const std::filesystem::path& folder, std::string_view kind, std::string_view number,
                     bool comments) {
  // The 0x01 separators keep neighbouring fields from running together. A reader or remover of
  // cached views must build the key with the same fields in the same order.
  std::string k = key(folder);
  k += '\x01';
  k += kind;
  k += '\x01';
  k += number;
  k += '\x01';
  k += comments ? "true" : "false";
  return k;
}

}  // namespace talvo::github

namespace talvo::github {

std::string body_text(std::string_view body) {
  constexpr std::size_t kMaxBodyChars = 4000;
  const std::string_view t = text::trim(body);
  // Counts characters, not bytes, so a cut cannot split a UTF-8 sequence. Trimming first keeps
  // surrounding white space from using up the limit. A body of 4,001 characters keeps its first
  // 4,000, less any white space at the cut, plus the ellipsis.
  if (text::char_count(t) <= kMaxBodyChars) return std::string(t);
  return std::string(text::trim_end(text::take_chars(t, kMaxBodyChars))) + "…";
}

}  // namespace talvo::github
