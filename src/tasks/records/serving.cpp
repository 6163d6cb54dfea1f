/*
 * One table of request names and one description of the fields serve both writing and reading, so
 * the two directions cannot drift apart.
 */
#include "tasks/records/serving.h"

#include "base/json/json_fields.h"

namespace talvo::tasks {
namespace {

// A new request kind needs its row here. The names are also what stored records hold, so changing
// one makes records written earlier unreadable.
constexpr json::EnumName<Serving::Request> kRequests[] = {
    {"task_complete", Serving::Request::complete}, {"task_cancel", Serving::Request::cancel},
    {"task_shelve", Serving::Request::shelve},     {"task_delete", Serving::Request::remove},
    {"auto_archive", Serving::Request::archive},   {"close_worktree", Serving::Request::close},
    {"task_unmount", Serving::Request::unmount},   {"unload_project", Serving::Request::unload},
};

}  // namespace

std::string_view name(Serving::Request request) { return json::enum_name(kRequests, request); }

void decode(const Json& v, Serving::Request& out, json::Reader& r) {
  json::decode_enum(v, out, r, kRequests, "request");
}

namespace {

// clang-format off
constexpr auto kServing = json::record<Serving>(
    "struct Serving",
    json::req("request", &Serving::request),
    json::def_nonempty("task_id", &Serving::task_id),
    json::opt("worktree_id", &Serving::worktree_id),
    json::opt("project_id", &Serving::project_id),
    json::opt("folder_device", &Serving::folder_device),
    json::opt("folder_inode", &Serving::folder_inode),
    json::def("by", &Serving::by),
    json::opt("reason", &Serving::reason),
    json::def_true("force", &Serving::force),
    json::opt("branch", &Serving::branch),
    json::def_nonempty("history", &Serving::history));
// clang-format on

}  // namespace

Json Serving::to_json() const { return kServing.to_json(*this); }

// All or nothing: the reader collects the errors of every field, and a single one discards the
// half-filled value, so a caller acts on a whole record or gets none.
std::optional<Serving> Serving::read(const Json& v) {
  json::Reader r;
  Serving out;
  kServing.decode(v, out, r);
  if (!r.ok()) return std::nullopt;
  return out;
}

}  // namespace talvo::tasks
