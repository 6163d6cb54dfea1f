/*
 * Turns the usage ledger in memory into rows and session views, and those into JSON for clients.
 * overview() gathers day totals into cells of a sorted map and flattens each cell to a Row, while
 * session_view() looks up one session and adds up its days twice, overall and per model. Both keep
 * the raw doubles: a non-finite amount becomes null only in the to_json() methods, so code that
 * reads the structs directly can still meet one.
 */
#include "usage/views.h"

#include <cmath>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "usage/scope.h"

namespace talvo::usage::scan {
namespace {

// Clients get null for an amount that is not finite.
Json view_amount(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Totals for a client: every amount finite or null.
Json view_totals(const Totals& t) {
  Json out = t.to_json();
  for (const char* key : {"usd", "usd_in", "usd_out", "usd_cache_read", "usd_cache_write", "usd_saved"}) {
    out[key] = view_amount(out[key].get<double>());
  }
  return out;
}

}  // namespace

Json Row::to_json() const {
  return Json{{"day", day},
              {"backend", backend},
              {"model", model},
              {"project", project},
              {"removed", removed},
              {"input", input},
              {"output", output},
              {"cache_read", cache_read},
              {"cache_write", cache_write},
              {"usd", view_amount(usd)},
              {"unpriced", unpriced}};
}

Json SessionView::to_json() const {
  Json list = Json::array();
  for (const auto& m : models) list.push_back(Json{{"model", m.model}, {"totals", view_totals(m.totals)}});
  // Starts as null so that the member is present in the JSON even without a split.
  Json kinds(nullptr);
  if (usd_by_kind) {
    kinds = Json{{"input", view_amount(usd_by_kind->input)},
                 {"output", view_amount(usd_by_kind->output)},
                 {"cache_read", view_amount(usd_by_kind->cache_read)},
                 {"cache_write", view_amount(usd_by_kind->cache_write)}};
  }
  // A null cache_saved_usd has two causes: the saving was left unset, or its amount is not finite.
  return Json{{"totals", view_totals(totals)},
              {"base", base ? Json(*base) : Json(nullptr)},
              {"models", std::move(list)},
              {"usd_by_kind", std::move(kinds)},
              {"cache_saved_usd", cache_saved_usd ? view_amount(*cache_saved_usd) : Json(nullptr)}};
}

std::vector<Row> overview(const Store& store, const std::vector<registry::ProjectRec>& projects,
                          const std::vector<stdfs::path>& roots) {
  const Scope scope(store, projects, roots);
  // The key order is the row order: day, then backend, model and project, each compared as a
  // string.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::pair<bool, Totals>> cells;
  for (const auto& [key, session] : store.sessions) {
    const auto project = scope.project(session.cwd);
    // A session without a project adds to no row, though session_view() can still return it.
    if (!project) continue;
    const bool removed = !scope.names.contains(*project);
    for (const auto& day : session.days) {
      auto [it, fresh] =
          cells.try_emplace({day.day, session.backend, day.model, *project}, removed, Totals{});
      it->second.second.add(day.totals);
    }
  }
  std::vector<Row> rows;
  rows.reserve(cells.size());
  for (const auto& [key, cell] : cells) {
    const auto& [day, backend, model, project] = key;
    const Totals& t = cell.second;
    // Filled by position: the counters share one type, so a changed field order in Row would still
    // compile.
    rows.push_back(Row{day, backend, model, project, cell.first, t.input, t.output, t.cache_read,
                       t.cache_write, t.usd, t.unpriced});
  }
  return rows;
}

std::optional<SessionView> session_view(const Store& store, std::string_view backend,
                                        std::string_view session_id) {
  const auto it = store.sessions.find(fmt::format("{}:{}", backend, session_id));
  if (it == store.sessions.end()) return std::nullopt;
  SessionView view;
  std::map<std::string, Totals> by_model;
  for (const auto& day : it->second.days) {
    view.totals.add(day.totals);
    by_model[day.model].add(day.totals);
  }
  for (auto& [model, totals] : by_model) view.models.push_back(ModelView{model, totals});
  const Totals& t = view.totals;
  const double parts = t.usd_in + t.usd_out + t.usd_cache_read + t.usd_cache_write;
  // The tolerance absorbs floating-point rounding: a total of 0.30 with parts summing to 0.25 gets
  // no split. A NaN or infinite total fails the test too.
  if (t.usd > 0 && std::abs(t.usd - parts) < 1e-6) {
    view.usd_by_kind = Kinds{t.usd_in, t.usd_out, t.usd_cache_read, t.usd_cache_write};
  }
  if (t.unpriced_cache_read == 0) view.cache_saved_usd = t.usd_saved;
  view.base = it->second.base;
  return view;
}

}  // namespace talvo::usage::scan
