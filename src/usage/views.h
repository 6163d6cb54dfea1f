// What clients are shown of the usage ledger: the overview (one row per day, backend, model and
// project over every session) and one session's view (totals, per model, the dollar split and the
// cache saving). Pure functions of the ledger in memory; nothing is read or changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "store/registry/registry_records.h"
#include "store/usage/usage_store.h"

namespace talvo::usage::scan {

struct Row {
  std::string day;
  std::string backend;
  std::string model;
  std::string project;
  bool removed = false;  // the project is no longer in the registry
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  double usd = 0;
  std::uint64_t unpriced = 0;

  Json to_json() const;
  friend bool operator==(const Row&, const Row&) = default;
};

// Dollars by kind of token.
struct Kinds {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
};

struct ModelView {
  std::string model;
  Totals totals;
};

struct SessionView {
  Totals totals;
  std::optional<std::uint64_t> base;
  std::vector<ModelView> models;          // in model order
  std::optional<Kinds> usd_by_kind;       // only when the split adds up to `usd` (> 0)
  std::optional<double> cache_saved_usd;  // only when every cache read was priced

  Json to_json() const;
};

// The rows of every session attributed to a project, by day, backend, model and project.
std::vector<Row> overview(const Store& store, const std::vector<registry::ProjectRec>& projects,
                          const std::vector<stdfs::path>& roots);

// The session stored under "{backend}:{session_id}", or none.
std::optional<SessionView> session_view(const Store& store, std::string_view backend,
                                        std::string_view session_id);

}  // namespace talvo::usage::scan
