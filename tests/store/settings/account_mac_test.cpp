/*
 * Pins how Mac records are read from JSON text. A record may be an object or an array in member
 * order, and the first test compares each result with a whole expected Mac, so members the text
 * leaves out must have their defaults. The second test reads lists instead and checks that one bad
 * record makes the entire read fail with a message that says why.
 */
#include "store/settings/account_mac.h"

#include <string>

#include <gtest/gtest.h>

namespace talvo::account {
namespace {

Result<std::vector<Mac>> read_list(std::string_view text) { return json::from_str<std::vector<Mac>>(text); }

TEST(AccountMacRecord, ReadsObjectsAndPositionalRecords) {
  const Mac full{.device_id = "d1",
                 .name = "Studio",
                 .last_seen = "2026-01-02T03:04:05Z",
                 .pubkey = std::string(64, 'a'),
                 .room = std::string(32, 'b'),
                 .approved = {"d2", "d3"},
                 .model = "Box",
                 .chip = "M9"};
  struct Case {
    std::string text;
    Mac want;
  };
  const std::string key(64, 'a');
  const std::string room(32, 'b');
  // A room that cannot be used is dropped without failing the record. The last one has 32
  // characters, as many as the valid room made of b's, so it is the final slash and not the length
  // that rules it out.
  const Case cases[] = {
      // Only the two required members.
      {R"({"device_id":"d1","name":"Studio"})", Mac{.device_id = "d1", .name = "Studio"}},
      // Nulls of the optional texts read as none; an extra key is dropped.
      {R"({"device_id":"d1","name":"Studio","pubkey":null,"room":null,"model":null,"chip":null,"os":"x"})",
       Mac{.device_id = "d1", .name = "Studio"}},
      {R"({"chip":"M9","model":"Box","approved":["d2","d3"],"room":")" + room + R"(","pubkey":")" + key +
           R"(","last_seen":"2026-01-02T03:04:05Z","name":"Studio","device_id":"d1"})",
       full},
      // By position, in member order; the tail may be left out.
      {R"(["d1","Studio","2026-01-02T03:04:05Z",")" + key + R"(",")" + room + R"(",["d2","d3"],"Box","M9"])",
       full},
      {R"(["d1","Studio"])", Mac{.device_id = "d1", .name = "Studio"}},
      // A room that would name another path or query at the relay is no room.
      {R"({"device_id":"d1","name":"Studio","room":"../../ws/x?role=mac#0123456789abcdef"})",
       Mac{.device_id = "d1", .name = "Studio"}},
      {R"({"device_id":"d1","name":"Studio","room":"0123456789abcdef0123456789abcde/"})",
       Mac{.device_id = "d1", .name = "Studio"}},
  };
  for (const auto& c : cases) {
    auto got = json::from_str<Mac>(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().fmt();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(AccountMacRecord, BadMembersFailTheWholeList) {
  const std::string good = R"({"device_id":"d1","name":"A"})";
  struct Case {
    std::string bad;
    std::string message;  // the reader's message names the key or the type it expected
  };
  // Null is refused for last_seen here, though the first test accepts it for pubkey; but pubkey
  // too must be text when it is not null. The array ["d2"] stops one short of the two required
  // members, hence length 1.
  const Case cases[] = {
      {R"({"device_id":"d2","name":"B","last_seen":null})", "invalid type: null, expected a string"},
      {R"({"device_id":"d2"})", "missing field `name`"},
      {R"({"name":"B"})", "missing field `device_id`"},
      {R"({"device_id":7,"name":"B"})", "invalid type: integer `7`, expected a string"},
      {R"({"device_id":"d2","name":"B","approved":"d1"})", "expected a sequence"},
      {R"({"device_id":"d2","name":"B","approved":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"device_id":"d2","name":"B","pubkey":5})", "invalid type: integer `5`, expected a string"},
      {R"(["d2"])", "invalid length 1, expected struct Mac"},
      {R"("d2")", "expected struct Mac"},
  };
  for (const auto& c : cases) {
    // The good record stands first; even so, no partial list may come back.
    auto got = read_list("[" + good + "," + c.bad + "]");
    ASSERT_FALSE(got) << c.bad;
    EXPECT_NE(got.error().fmt().find(c.message), std::string::npos) << c.bad << ": " << got.error().fmt();
  }
}

}  // namespace
}  // namespace talvo::account
