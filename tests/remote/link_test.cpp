/*
 * Checks when the shared state calls for a relay link, what that link carries, and how it becomes
 * a WebSocket request. Link::from_settings combines the sign-in flag, room, pairings, account
 * machines and stored token, and gives nothing when no link is wanted. The tests change that state
 * directly and call it again; the request tests build a Link by hand and need no state.
 */
#include "remote/link.h"

#include <gtest/gtest.h>

#include "platform/token_store.h"
#include "remote/plan.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::remote {
namespace {

const std::string kLinkRoom(32, 'a');

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() {
    env.set("TALVO_PROGRAM_SECRET_TOOL", (dir / "no-secret-tool").string());
    shared->signed_in = true;
    own = plan::device_id(shared->paths);
  }

  // Only the public key outlives this function. That is enough for key_set to derive a candidate
  // key from this machine's own secret.
  void pair_with_other_machine() {
    settings::RemotePrefs other;
    *shared->macs.lock() = {{.device_id = "other", .name = "Other", .pubkey = other.ensure_identity()}};
  }

  // shared is built from this path, and members are initialised top to bottom, so dir has to come
  // first.
  testing::TempDir dir;
  testing::ScopedEnv env;
  std::shared_ptr<state::RuntimeState> shared = testing::make_test_shared(dir.path());
  std::string own;
};

// A link needs sign-in and a full-length room, and then a reason: in these rows a pending secret,
// or another machine with a public key.
TEST_F(LinkTest, WantedForPairingsOrAPossiblePartner) {
  struct Case {
    std::string name;
    bool signed_in;
    std::string room;
    bool pending;
    std::vector<account::Mac> macs;
    bool wanted;
  };
  settings::RemotePrefs other;
  const std::string other_pub = other.ensure_identity();
  const std::vector<Case> cases = {
      {"armed secret", true, kLinkRoom, true, {}, true},
      {"signed out", false, kLinkRoom, true, {}, false},
      {"nothing paired, nobody to pair with", true, kLinkRoom, false, {}, false},
      {"another machine with a key",
       true,
       kLinkRoom,
       false,
       {{.device_id = "m2", .name = "M2", .pubkey = other_pub}},
       true},
      {"another machine without a key", true, kLinkRoom, false, {{.device_id = "m2", .name = "M2"}}, false},
      {"only this machine",
       true,
       kLinkRoom,
       false,
       {{.device_id = "SELF", .name = "Me", .pubkey = other_pub}},
       false},
      {"no room", true, "", true, {{.device_id = "m2", .name = "M2", .pubkey = other_pub}}, false},
      {"short room", true, std::string(31, 'a'), true, {}, false},
  };
  // Taken by value, because the rows are const and SELF is replaced by an id known only at run
  // time.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& m : c.macs) {
      if (m.device_id == "SELF") m.device_id = own;
    }
    shared->signed_in = c.signed_in;
    shared->settings.with([&](settings::Settings& s) {
      // Starts from defaults, or the pending secret of the first row would make the third row's
      // link wanted.
      s.remote = {};
      s.remote.ensure_identity();
      // Written after ensure_identity, which fills in a room of its own; the row's room, even an
      // empty one, must win.
      s.remote.room = c.room;
      if (c.pending) s.remote.pending = std::string(64, 'c');
    });
    *shared->macs.lock() = c.macs;
    EXPECT_EQ(Link::from_settings(*shared).has_value(), c.wanted);
  }
}

TEST_F(LinkTest, CarriesTheRelayRoomKeysTagsAndToken) {
  ASSERT_TRUE(platform::store_token(shared->paths.root, shared->config.keychain_service, "hdr.body.sig"));
  shared->settings.with([&](settings::Settings& s) {
    s.remote.ensure_identity();
    s.remote.room = kLinkRoom;
    s.remote.devices.push_back({.id = "p1", .name = "Phone", .key = std::string(64, 'b')});
  });
  pair_with_other_machine();
  const auto link = Link::from_settings(*shared);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->relay_url, shared->config.relay_url);
  EXPECT_EQ(link->room, kLinkRoom);
  EXPECT_EQ(link->keys, key_set(*shared));
  ASSERT_EQ(link->keys.size(), 2u);  // the phone and the partner
  EXPECT_EQ(link->push_tags,
            shared->settings.with([](settings::Settings& s) { return s.remote.push_tags(); }));
  EXPECT_EQ(link->jwt, "hdr.body.sig");
  EXPECT_EQ(current_jwt(*shared), "hdr.body.sig");

  // current_jwt asks the store again on each call, so clearing the token shows without building a
  // new Link.
  platform::clear_token(shared->paths.root, shared->config.keychain_service);
  EXPECT_EQ(current_jwt(*shared), std::nullopt);
}

TEST(LinkRequest, UrlAndBearer) {
  struct Case {
    std::string relay;
    std::optional<std::string> jwt;
    std::string url;         // empty: refused
    std::string error_part;  // when refused
  };
  const Case cases[] = {
      {"wss://relay.example", "t.o.k", "wss://relay.example/ws/" + kLinkRoom + "?role=mac", ""},
      {"wss://relay.example/base", std::nullopt, "wss://relay.example/base/ws/" + kLinkRoom + "?role=mac",
       ""},
      {"ws://127.0.0.1:9000", "t.o.k", "ws://127.0.0.1:9000/ws/" + kLinkRoom + "?role=mac", ""},
      {"ws://relay.example", std::nullopt, "ws://relay.example/ws/" + kLinkRoom + "?role=mac", ""},
      {"ws://relay.example", "t.o.k", "", "refusing to send credentials over an unencrypted link"},
      {"wss://relay.example", "t.o\nk", "", "control character"},
      {"https://relay.example", std::nullopt, "", "not a ws:// or wss:// URL"},
      {"", std::nullopt, "", "not a ws:// or wss:// URL"},
  };
  for (const auto& c : cases) {
    const Link link{c.relay, kLinkRoom, {}, {}, c.jwt};
    const auto req = link.request();
    if (c.url.empty()) {
      ASSERT_FALSE(req) << c.relay;
      EXPECT_NE(req.error().fmt().find(c.error_part), std::string::npos) << req.error().fmt();
      continue;
    }
    ASSERT_TRUE(req) << c.relay << ": " << req.error().fmt();
    EXPECT_EQ(req->url, c.url);
    if (c.jwt) {
      // The token travels in a header and not in the URL, which holds just the room and role.
      EXPECT_EQ(req->headers, (WsHeaders{{"Authorization", "Bearer " + *c.jwt}}));
    } else {
      EXPECT_TRUE(req->headers.empty());
    }
  }
}

}  // namespace
}  // namespace talvo::remote
