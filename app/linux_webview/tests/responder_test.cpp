/*
 * Checks Responder, the one-shot answer to a page call, against a RecordingPage that keeps every
 * event sent. A responder settles its call once: through one of its reply methods, or from its
 * destructor with an error when none was given, including when a move assignment overwrites it.
 * Byte replies travel beside the envelope as base64, or as a shared read-only file when the page
 * shares memory. The last test checks that CommandTable answers unknown, disallowed and unreadable
 * calls without running a handler.
 */
#include "app/linux_webview/responder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "app/linux_webview/command.h"
#include "app/linux_webview/tests/recording_page.h"

namespace webview {
namespace {

using testing::RecordingPage;

TEST(Responder, EachReplyKindBecomesOneEnvelope) {
  struct Case {
    const char* name;
    std::function<void(Responder&)> answer;
    const char* envelope;
  };
  const Case cases[] = {
      {"json", [](Responder& r) { r.json(base::json::Value{{"a", 1}}); }, R"({"ok":true,"value":{"a":1}})"},
      {"json null", [](Responder& r) { r.json(base::json::Value()); }, R"({"ok":true,"value":null})"},
      {"ordered json keeps key order",
       [](Responder& r) {
         base::json::Ordered o;
         o["z"] = 1;
         o["a"] = 2;
         r.json(o);
       },
       R"({"ok":true,"value":{"z":1,"a":2}})"},
      {"bytes", [](Responder& r) { r.bytes({'K', 'V', 'Z', 'R', 0, 255}); }, R"({"ok":true,"bytes":true})"},
      {"error text", [](Responder& r) { r.error_text("no \"camera\""); }, R"({"ok":false,"error":"no \"camera\""})"},
      {"error object", [](Responder& r) { r.error_object(base::json::Value{{"code", "X"}}); },
       R"({"ok":false,"error":{"code":"X"}})"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh page, so it sees only its own events.
    auto page = std::make_shared<RecordingPage>();
    {
      Responder responder(page, 7, "cmd");
      c.answer(responder);
      EXPECT_FALSE(responder.pending()) << c.name;
    }
    auto events = page->events();
    ASSERT_EQ(events.size(), 1u) << c.name;  // the destructor adds nothing
    EXPECT_EQ(std::get<SettleCall>(events[0]).call_id, 7u) << c.name;
    EXPECT_EQ(std::get<SettleCall>(events[0]).envelope, c.envelope) << c.name;
  }
}

TEST(Responder, DroppedResponderAnswersAnErrorItself) {
  auto page = std::make_shared<RecordingPage>();
  { Responder responder(page, 3, "get_thing"); }
  EXPECT_EQ(page->only_envelope(), R"({"ok":false,"error":"command `get_thing` ended without a reply"})");
}

TEST(Responder, ByteRepliesCarryTheirBytesBesideTheEnvelope) {
  auto page = std::make_shared<RecordingPage>();
  // Each temporary is destroyed at the end of its statement, after answering, so the three events
  // arrive in call order and none is a dropped-call error.
  Responder(page, 4, "frame").bytes({'K', 'V', 'Z', 'R', 0, 255});
  Responder(page, 5, "empty").bytes({});
  Responder(page, 6, "json").json_text("1");
  auto events = page->events();
  ASSERT_EQ(events.size(), 3u);
  // This is the base64 of the six bytes; only byte replies carry base64, and the JSON reply's
  // stays empty.
  EXPECT_EQ(std::get<SettleCall>(events[0]).base64, "S1ZaUgD/");
  EXPECT_EQ(std::get<SettleCall>(events[1]).envelope, R"({"ok":true,"bytes":true})");
  EXPECT_EQ(std::get<SettleCall>(events[1]).base64, "");
  EXPECT_EQ(std::get<SettleCall>(events[2]).base64, "");
}

TEST(Responder, MovedResponderAnswersOnceFromAnotherThread) {
  auto page = std::make_shared<RecordingPage>();
  Responder responder(page, 9, "slow");
  // After the move only moved owns call 9; the moved-from responder is not pending, so its
  // destructor sends nothing.
  Responder moved = std::move(responder);
  EXPECT_FALSE(responder.pending());  // NOLINT(bugprone-use-after-move): moved-from is defined
  // The answer is given on another thread; RecordingPage locks its list, so the send made from
  // there is recorded.
  std::thread worker([r = std::move(moved)]() mutable { r.json_text("42"); });
  worker.join();
  EXPECT_EQ(page->only_envelope(), R"({"ok":true,"value":42})");
}

TEST(Responder, MoveAssignmentAnswersTheOverwrittenCall) {
  auto page = std::make_shared<RecordingPage>();
  Responder a(page, 1, "a");
  Responder b(page, 2, "b");
  a = std::move(b);  // call 1 can no longer be answered: it is answered as dropped
  a.json_text("true");
  auto events = page->events();
  // There are two events: call 1 is settled with the dropped-call error at the assignment, then
  // call 2 with its value.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<SettleCall>(events[0]).call_id, 1u);
  EXPECT_EQ(std::get<SettleCall>(events[1]).call_id, 2u);
  EXPECT_EQ(std::get<SettleCall>(events[1]).envelope, R"({"ok":true,"value":true})");
}

TEST(Responder, ByteRepliesGoThroughSharedMemoryWhereThePageTakesIt) {
  // With shares_memory set, a non-empty byte reply goes into a file instead of base64.
  auto page = std::make_shared<RecordingPage>(/*shares_memory=*/true);
  const std::vector<std::uint8_t> bytes = {'K', 'V', 'Z', 'P', 0, 1, 2, 255};
  Responder(page, 8, "cloud").bytes(bytes);
  Responder(page, 9, "empty").bytes({});  // nothing to map: base64 of nothing
  auto events = page->events();
  ASSERT_EQ(events.size(), 2u);
  const auto& shared = std::get<SettleCall>(events[0]);
  EXPECT_EQ(shared.envelope, R"({"ok":true,"bytes":true})");
  EXPECT_EQ(shared.base64, "");
  ASSERT_NE(shared.shared, nullptr);
  ASSERT_EQ(shared.shared->size(), bytes.size());
  std::vector<std::uint8_t> back(bytes.size());
  ASSERT_EQ(pread(shared.shared->fd(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, bytes);
  // Read-only for the page: it can neither change nor shorten the file.
  EXPECT_NE(ftruncate(shared.shared->fd(), 0), 0);
  EXPECT_NE(pwrite(shared.shared->fd(), bytes.data(), 1, 0), 1);
  EXPECT_EQ(std::get<SettleCall>(events[1]).shared, nullptr);
}

TEST(ResponderDeathTest, SecondAnswerAborts) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary rather
  // than a plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Answering twice breaks the one-answer rule: the process must abort with a message containing
  // invariant broken.
  EXPECT_DEATH(
      {
        Responder r(std::make_shared<RecordingPage>(), 1, "x");
        r.json_text("1");
        r.json_text("2");
      },
      "invariant broken");
}

TEST(CommandTable, DispatchesKnownNamesAndRefusesTheRest) {
  CommandTable table;
  int runs = 0;
  // echo answers with its own arguments, so the envelope shows what args reached the handler.
  table.add("echo", [&](CommandCall call) {
    ++runs;
    call.responder.json(call.args);
  });
  table.add("hidden", [&](CommandCall call) {
    ++runs;
    call.responder.json_text("null");
  });
  // hidden stays registered but not allowed, so it is refused by name rather than reported as
  // unknown.
  table.allow_only({"echo"});
  auto state = std::make_shared<StateRegistry>();
  struct Case {
    const char* command;
    base::json::Value args;
    const char* envelope;
  };
  // Names match exactly, so case and a trailing space count. A call with no argument object
  // reaches the handler as an empty object.
  const Case cases[] = {
      {"echo", base::json::Value{{"x", 1}}, R"({"ok":true,"value":{"x":1}})"},
      {"echo", base::json::Value(), R"({"ok":true,"value":{}})"},  // no argument object at all
      {"Echo", base::json::Value::object(), R"({"ok":false,"error":"unknown command `Echo`"})"},
      {"echo ", base::json::Value::object(), R"({"ok":false,"error":"unknown command `echo `"})"},
      {"hidden", base::json::Value::object(), R"({"ok":false,"error":"command `hidden` is not allowed"})"},
  };
  for (const Case& c : cases) {
    auto page = std::make_shared<RecordingPage>();
    table.dispatch(PageCall{1, c.command, c.args}, page, state);
    EXPECT_EQ(page->only_envelope(), c.envelope) << c.command;
  }
  // Only the two echo cases reached a handler.
  EXPECT_EQ(runs, 2);

  // Arguments that could not be read: answered, the handler never runs.
  auto page = std::make_shared<RecordingPage>();
  // A set args_error means the arguments failed to read; dispatch answers with that error after a
  // prefix naming the command and skips the handler, so runs stays 2.
  table.dispatch(PageCall{.id = 2, .command = "echo", .args = {}, .args_error = "nested deeper than 512 levels"}, page,
                 state);
  EXPECT_EQ(page->only_envelope(),
            R"({"ok":false,"error":"invalid args for command `echo`: nested deeper than 512 levels"})");
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace webview
