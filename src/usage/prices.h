// The price table carried in the program: list prices in US dollars per million tokens per model,
// with long-context rates for a few models, and the date they were taken. Parsed once, on first
// use from any thread, and shared read-only for the life of the process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace talvo::usage::prices {

// Dollars per million tokens. An absent `cache_write` means the input rate; an absent
// `cache_write_1h` means the five-minute write rate.
struct Rates {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  std::optional<double> cache_write;
  std::optional<double> cache_write_1h;
};

// Rates for requests whose prompt is longer than `over` tokens.
struct Long {
  Rates rates;
  std::uint64_t over = 0;
};

struct Entry {
  Rates rates;
  std::optional<Long> long_context;
};

struct Table {
  std::string fetched;  // the date the prices were taken; the ledger records it
  std::map<std::string, Entry> models;
};

// The carried table. The first caller parses it; a carried text that does not parse ends the
// program ("prices.json doesn't parse: ...").
const Table& table();

// The name a model is looked up under: trimmed, ASCII lower-cased, the part after the last "/",
// cut before the first "[", and a trailing "-" plus eight digits (a date) removed.
std::string lookup_name(std::string_view model);

// The rates for one request of `model` whose prompt (input + cache reads + cache writes) is
// `prompt` tokens: the long-context ones above their threshold, else the ordinary ones; none for a
// model the table does not list.
std::optional<Rates> price(std::string_view model, std::uint64_t prompt);

// The same in two steps, for many requests of one model: the carried table's entry for `model`
// (null when it lists none; it lives as long as the program), then its rates for a prompt.
const Entry* entry_of(std::string_view model);
const Rates& rates_of(const Entry& entry, std::uint64_t prompt);

void decode(const Json& v, Rates& out, json::Reader& r);
void decode(const Json& v, Long& out, json::Reader& r);
void decode(const Json& v, Entry& out, json::Reader& r);
void decode(const Json& v, Table& out, json::Reader& r);

}  // namespace talvo::usage::prices
