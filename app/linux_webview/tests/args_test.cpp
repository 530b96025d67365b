/*
 * Checks the argument readers of a command call. Each reader takes one named key from the call's
 * JSON and returns either the value or an error naming the command, the key and the reason. The
 * tests build calls over a recording page and compare readers through one outcome string per case.
 * They also cover records read from objects or arrays, channels that send to the call's page, and
 * state taken from a registry.
 */
#include "app/linux_webview/args.h"

#include <gtest/gtest.h>

#include "app/linux_webview/tests/recording_page.h"

namespace webview {
namespace {

// The recording page serves both as the Responder's target and as the call's page, so anything a
// channel sends can be read back. The command is named "cmd", which every expected error quotes.
// The call has no state registry unless one is passed.
CommandCall call_with(const char* args_json, std::shared_ptr<StateRegistry> state = nullptr) {
  auto page = std::make_shared<testing::RecordingPage>();
  return CommandCall{"cmd", base::json::Value::parse(args_json), Responder(page, 1, "cmd"), page, std::move(state)};
}

template <class T>
std::string outcome(const std::expected<T, ArgError>& r) {
  // Folds a reader's result into one string, so success and every failure compare alike in the
  // tables.
  return r ? std::string("ok") : r.error().message;
}

TEST(Args, ReadersNameCommandKeyAndReason) {
  struct Case {
    const char* args;
    std::function<std::string(const CommandCall&)> read;
    std::string expected;  // "ok" or the error text
  };
  auto text = [](const CommandCall& c) { return outcome(text_arg(c, "serial")); };
  auto opt_text = [](const CommandCall& c) { return outcome(optional_text_arg(c, "after")); };
  auto u32 = [](const CommandCall& c) { return outcome(u32_arg(c, "streamId")); };
  auto list = [](const CommandCall& c) { return outcome(u32_list_arg(c, "ids")); };
  auto opt_list = [](const CommandCall& c) { return outcome(optional_u32_list_arg(c, "ids")); };
  auto json = [](const CommandCall& c) { return outcome(json_arg(c, "args")); };
  // Optional readers accept both a null and a missing key. 4294967296 is one past the u32 maximum
  // and fails like -1, and a quoted number is a type error rather than a value. The last case
  // passes an array where the call needs an object.
  const Case cases[] = {
      {R"({"serial":"KVZ1"})", text, "ok"},
      {R"({})", text, "invalid args `serial` for command `cmd`: missing field `serial`"},
      {R"({"serial":5})", text, "invalid args `serial` for command `cmd`: invalid type: integer `5`, expected a string"},
      {R"({"after":null})", opt_text, "ok"},
      {R"({})", opt_text, "ok"},
      {R"({"after":1})", opt_text, "invalid args `after` for command `cmd`: invalid type: integer `1`, expected a string"},
      {R"({"streamId":4})", u32, "ok"},
      {R"({"streamId":-1})", u32, "invalid args `streamId` for command `cmd`: invalid value: integer `-1`, expected u32"},
      {R"({"streamId":4294967296})", u32,
       "invalid args `streamId` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
      {R"({"streamId":"4"})", u32,
       "invalid args `streamId` for command `cmd`: invalid type: string \"4\", expected u32"},
      {R"({"ids":[1,2,3]})", list, "ok"},
      {R"({"ids":null})", list, "invalid args `ids` for command `cmd`: invalid type: null, expected a sequence"},
      {R"({"ids":[1,"x"]})", list, "invalid args `ids` for command `cmd`: invalid type: string \"x\", expected u32"},
      {R"({})", opt_list, "ok"},
      {R"({"ids":null})", opt_list, "ok"},
      {R"({"ids":{}})", opt_list, "invalid args `ids` for command `cmd`: invalid type: map, expected a sequence"},
      {R"({"args":[1,{"a":null}]})", json, "ok"},
      {R"({})", json, "invalid args `args` for command `cmd`: missing field `args`"},
      {R"([])", text, "invalid args `serial` for command `cmd`: invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(call_with(c.args)), c.expected) << c.args;
}

struct Request {
  std::string serial;
  std::uint32_t index = 0;
};

// Reads the record from an object by field name. The table's array cases expect record_arg to give
// positions the names it was handed, with the element count checked against them.
std::expected<Request, base::json::Error> read_request(const base::json::Value& v) {
  auto serial = base::json::string_field(v, "serial");
  if (!serial) return std::unexpected(serial.error());
  auto index = base::json::u32_field(v, "index");
  if (!index) return std::unexpected(index.error());
  return Request{*serial, *index};
}

TEST(Args, RequestRecordsReadFromObjectsOrFieldOrderArrays) {
  struct Case {
    const char* args;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"request":{"serial":"A","index":2}})", "A/2"},
      {R"({"request":{"serial":"A","index":2,"extra":true}})", "A/2"},  // unknown keys are ignored
      {R"({"request":["A",2]})", "A/2"},
      {R"({"request":["A"]})", "invalid args `request` for command `cmd`: invalid length 1, expected 2 elements"},
      {R"({"request":{"serial":"A"}})", "invalid args `request` for command `cmd`: missing field `index`"},
      {R"({"request":{"serial":"A","index":1.5}})",
       "invalid args `request` for command `cmd`: invalid type: floating point `1.5`, expected u32"},
      {R"({"request":"A"})", "invalid args `request` for command `cmd`: invalid type: string \"A\", expected a map"},
  };
  for (const Case& c : cases) {
    // The field list {"serial","index"} fixes the order for arrays, so ["A"] is one element short
    // and fails on its length.
    auto r = record_arg(call_with(c.args), "request", {"serial", "index"}, read_request);
    EXPECT_EQ(r ? r->serial + "/" + std::to_string(r->index) : r.error().message, c.expected) << c.args;
  }
}

TEST(Args, ChannelArgumentSendsToThePageOfTheCall) {
  // An object carrying the __lqChannel key becomes a channel with that id; the plain object under
  // "bad" does not.
  auto call = call_with(R"({"onProgress":{"__lqChannel":12},"bad":{"id":1}})");
  auto channel = channel_arg(call, "onProgress");
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->id(), 12u);
  channel->send(base::json::Value{{"sentBytes", 1}});
  auto events = std::static_pointer_cast<testing::RecordingPage>(call.page)->events();
  ASSERT_EQ(events.size(), 1u);
  // The send reaches the call's page as a ChannelMessage holding the value serialized as JSON
  // text.
  EXPECT_EQ(std::get<ChannelMessage>(events[0]).message, R"({"sentBytes":1})");
  EXPECT_EQ(outcome(channel_arg(call, "bad")),
            "invalid args `bad` for command `cmd`: invalid type: map, expected a channel");
}

struct Managed {
  int n = 5;
};

TEST(Args, StateArgumentsComeFromTheRegistry) {
  auto state = std::make_shared<StateRegistry>();
  auto call = call_with("{}", state);
  auto missing = state_arg<Managed>(call, "state");
  ASSERT_FALSE(missing.has_value());
  // Only the start is checked, since the message may carry more after the reason.
  EXPECT_TRUE(missing.error().message.starts_with("invalid args `state` for command `cmd`: state not managed"))
      << missing.error().message;
  // Registering after the call was built is still seen, because the call shares the registry
  // rather than holding a copy of its contents.
  ASSERT_TRUE(state->manage(std::make_shared<Managed>()).has_value());
  auto found = state_arg<Managed>(call, "state");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->n, 5);
}

}  // namespace
}  // namespace webview
