/*
 * Converts a council tag to ordered or plain JSON and back through one table of its two required
 * fields, so that both writers and the reader use the same keys.
 */
#include "store/councils/council_tag.h"

#include "base/json/json_fields.h"

namespace talvo::council {
namespace {

// clang-format off
constexpr auto kCouncilTag = json::record<CouncilTag>(
    "struct CouncilTag",
    json::req("run_id", &CouncilTag::run_id),
    json::req("member", &CouncilTag::member));
// clang-format on

}  // namespace

OJson CouncilTag::to_ojson() const { return kCouncilTag.to_ojson(*this); }
Json CouncilTag::to_json() const { return kCouncilTag.to_json(*this); }
void decode(const Json& v, CouncilTag& out, json::Reader& r) { kCouncilTag.decode(v, out, r); }

}  // namespace talvo::council
