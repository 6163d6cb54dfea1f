// The hooks through which lower layers call up: a recorder set as each hook receives exactly what
// the lower layer passed, and an unset hook does nothing and fails nothing.
#include "core/state/hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/state/runtime_state.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo {
namespace {

using testing::TempDir;

// Sets only the id and topic, since those are the members the recorder below writes down.
bus::BusEvent stored_event(std::string id, std::string topic) {
  bus::BusEvent event;
  event.id = std::move(id);
  event.topic = std::move(topic);
  return event;
}

// Counts the sends and reports each as delivered. The text is not kept, so a test can check how
// many lines went out but not what they said.
class NullSink : public server::Sink {
 public:
  bool send(std::string_view) override {
    ++sent;
    return true;
  }
  int sent = 0;
};

TEST(Hooks, UnsetHooksDoNothingAndNothingFails) {
  TempDir tmp;
  auto shared = testing::make_test_shared(tmp.path());
  hooks::on_published(*shared, stored_event("e1", "task.created"));
  EXPECT_FALSE(hooks::task_draft(*shared, "t1", "task.created", "github", std::nullopt));
  hooks::task_publish(*shared, bus::Draft{});
  // An unset deliver hook answers with success, so a caller can't tell from the result that nobody
  // took the text.
  EXPECT_TRUE(hooks::deliver(*shared, "a1", "hello").has_value());

  NullSink sink;
  auto [tx, rx] = sync::Channel<server::Line>::bounded(4);
  hooks::serve_peer(*shared, sink, std::move(rx));
  EXPECT_EQ(sink.sent, 0);
  // The receiver was moved into serve_peer and is gone by now, so the send is refused. Had it been
  // kept somewhere, this one line would fit the bound of 4 and the send would return true.
  EXPECT_FALSE(tx.send(server::Line{"{}", false})) << "the peer's lines were left to close";
  // Nothing reached the bus either.
  EXPECT_TRUE(shared->bus.lock()->list_events(std::nullopt, std::nullopt, std::nullopt, 10).empty());
}

TEST(Hooks, EachHookCarriesItsCallToTheRecorderItsOwnerSet) {
  TempDir tmp;
  auto shared = testing::make_test_shared(tmp.path());
  std::vector<std::string> calls;

  // Comparing addresses shows that the hook gets the caller's own runtime state, not a copy. The
  // recorders hold calls by reference, so they are good only while this test body runs.
  shared->hooks.published.set([&](state::RuntimeState& s, const bus::BusEvent& e) {
    EXPECT_EQ(&s, shared.get());
    calls.push_back("published " + e.id + " " + e.topic);
  });
  // Drafting and publishing are set together as one value, so neither can be present without the
  // other having been given at the same time.
  shared->hooks.task_events.set(hooks::TaskEvents{
      .draft_for = [&](state::RuntimeState&, std::string_view task, std::string_view topic,
                       std::string_view actor, std::optional<std::string> key) -> std::optional<bus::Draft> {
        // An absent key is written as "-", which keeps it apart from a passed one: the two drafts
        // below end in "k" and "-".
        calls.push_back(fmt::format("draft {} {} {} {}", task, topic, actor, key.value_or("-")));
        // Lets the test see an empty answer from a hook that is set, not just from an unset one.
        if (task == "gone") return std::nullopt;
        bus::Draft d;
        d.topic = std::string(topic);
        return d;
      },
      .publish = [&](state::RuntimeState&, bus::Draft d) { calls.push_back("publish " + d.topic); },
  });
  shared->hooks.deliver.set(
      [&](state::RuntimeState&, std::string_view agent, std::string_view text) -> Result<void> {
        calls.push_back(fmt::format("deliver {} {}", agent, text));
        if (agent == "missing") return fail(error::Error::msg("unknown agent"));
        return {};
      });
  // Runs until recv comes back empty, so "peer ended" is recorded only after the lines are used
  // up.
  shared->hooks.serve_peer.set([&](server::Sink& sink, sync::Receiver<server::Line> lines) {
    while (auto line = lines.recv()) sink.send("echo " + line->text);
    calls.push_back("peer ended");
  });

  hooks::on_published(*shared, stored_event("e7", "message"));
  auto draft = hooks::task_draft(*shared, "t1", "task.updated", "github", std::string("k"));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->topic, "task.updated");
  EXPECT_FALSE(hooks::task_draft(*shared, "gone", "task.done", "github", std::nullopt));
  // The draft is moved away here, so its topic has to be checked before this call.
  hooks::task_publish(*shared, std::move(*draft));
  EXPECT_TRUE(hooks::deliver(*shared, "a1", "report").has_value());
  auto refused = hooks::deliver(*shared, "missing", "report");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fmt(), "unknown agent");

  NullSink sink;
  auto [tx, rx] = sync::Channel<server::Line>::bounded(4);
  ASSERT_TRUE(tx.send(server::Line{"one", false}));
  ASSERT_TRUE(tx.send(server::Line{"two", false}));
  // Close before serving: the recorder's loop would otherwise wait for a third line and the call
  // would not return. The two lines already queued are still received, which gives two sends.
  tx.close();
  hooks::serve_peer(*shared, sink, std::move(rx));
  EXPECT_EQ(sink.sent, 2);

  // Comparing the whole list also fixes the order and rules out extra calls.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "published e7 message",
                       "draft t1 task.updated github k",
                       "draft gone task.done github -",
                       "publish task.updated",
                       "deliver a1 report",
                       "deliver missing report",
                       "peer ended",
                   }));
}

TEST(Hooks, ASecondSetReplacesTheHookForLaterCalls) {
  TempDir tmp;
  auto shared = testing::make_test_shared(tmp.path());
  int first = 0;
  int second = 0;
  shared->hooks.published.set([&](state::RuntimeState&, const bus::BusEvent&) { ++first; });
  hooks::on_published(*shared, stored_event("e1", "x"));
  // Replaces the earlier function instead of adding to it: e1 raises first to 1, e2 raises second
  // to 1, and first stays at 1.
  shared->hooks.published.set([&](state::RuntimeState&, const bus::BusEvent&) { ++second; });
  hooks::on_published(*shared, stored_event("e2", "x"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace talvo
