#include "council/rpc.h"

#include <utility>

#include <fmt/format.h>

#include "council/defs.h"

namespace talvo::council {
namespace {

Result<Json> list_defs(agent::Shared& shared) {
  const std::vector<CouncilDef> councils = shared.settings.lock()->councils;
  Json views = Json::array();
  for (const CouncilDef& def : councils) views.push_back(def_view(shared, def));
  return Json{{"councils", std::move(views)}};
}

Result<Json> get_one(agent::Shared& shared, const params::Params& params) {
  auto id = req(params, "id");
  if (!id) return fail(std::move(id.error()));
  // Drafts live with their editor agents; until those exist no draft is known.
  if (is_draft_id(*id)) return fail(error::Error::msg(fmt::format("No council {}.", *id)));
  auto def = get_def(shared, *id);
  if (!def) return fail(std::move(def.error()));
  return Json{{"council", def_view(shared, *def)}};
}

}  // namespace

Result<Json> rpc(agent::Shared& shared, std::string_view method, const params::Params& params) {
  if (method == "council_list") return list_defs(shared);
  if (method == "council_get") return get_one(shared, params);
  if (method == "council_create" || method == "council_update" || method == "council_delete") {
    return edit_def(shared, method, params);
  }
  return fail(error::Error::msg(fmt::format("unknown method {}", method)));
}

}  // namespace talvo::council
