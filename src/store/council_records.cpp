/*
 * Converts council members and council definitions to and from JSON. Each type has one constant
 * table that pairs a key with a field, and both its writer and its reader go through that table,
 * so the two directions cannot drift apart on a key.
 */
#include "store/council_records.h"

#include "base/json_fields.h"

namespace talvo::council {
namespace {

// clang-format off
constexpr auto kMemberSpec = json::record<MemberSpec>(
    "struct MemberSpec",
    json::req("backend", &MemberSpec::backend),
    json::opt("model", &MemberSpec::model),
    json::opt("effort", &MemberSpec::effort),
    json::opt("vendor", &MemberSpec::vendor));
// clang-format on

// clang-format off
constexpr auto kCouncilDef = json::record<CouncilDef>(
    "struct CouncilDef",
    json::req("id", &CouncilDef::id),
    json::def_nonempty("aliases", &CouncilDef::aliases),
    json::req("name", &CouncilDef::name),
    json::def("members", &CouncilDef::members),
    json::def("instruction", &CouncilDef::instruction));
// clang-format on

}  // namespace

// A new field needs an entry in its type's table above; the writers and readers here then need no
// change.
OJson MemberSpec::to_ojson() const { return kMemberSpec.to_ojson(*this); }
OJson CouncilDef::to_ojson() const { return kCouncilDef.to_ojson(*this); }

void decode(const Json& v, MemberSpec& out, json::Reader& r) { kMemberSpec.decode(v, out, r); }
void decode(const Json& v, CouncilDef& out, json::Reader& r) { kCouncilDef.decode(v, out, r); }

}  // namespace talvo::council
