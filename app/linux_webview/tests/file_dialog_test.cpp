/*
 * Tests the file dialog glue: the options read from the bridge's JSON, and the value the page's
 * promise resolves with for each answer. It also tests FileDialogReply, which delivers one answer:
 * a cancel when dropped or replaced, a choice otherwise, and an abort if answered twice.
 */
#include "app/linux_webview/file_dialog.h"

#include <gtest/gtest.h>

#include <thread>

namespace webview {
namespace {

TEST(FileDialogOptions, ReadAsTheBridgeSendsThem) {
  const auto request = read_file_dialog_options(base::json::Value::parse(
      R"({"multiple":true,"title":"Pick","defaultPath":"/tmp/a.ply",
          "filters":[{"name":"Point clouds","extensions":["ply","pcd"]},{"name":"All","extensions":[]}]})"));
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_TRUE(request->multiple);
  EXPECT_FALSE(request->directory);
  EXPECT_EQ(request->title, "Pick");
  EXPECT_EQ(request->default_path, "/tmp/a.ply");
  ASSERT_EQ(request->filters.size(), 2u);
  EXPECT_EQ(request->filters[0].name, "Point clouds");
  EXPECT_EQ(request->filters[0].extensions, (std::vector<std::string>{"ply", "pcd"}));
  // A filter with no extensions is kept, not dropped.
  EXPECT_TRUE(request->filters[1].extensions.empty());

  const auto empty = read_file_dialog_options(base::json::Value::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->multiple);
  // Absent fields take defaults: not multiple, no title and no filters.
  EXPECT_FALSE(empty->title);
  EXPECT_TRUE(empty->filters.empty());
}

TEST(FileDialogOptions, RefuseWrongTypes) {
  const char* cases[] = {
      R"({"multiple":"yes"})",
      R"({"title":3})",
      R"({"filters":{"name":"x"}})",
      R"({"filters":[{"extensions":["ply"]}]})",
      R"({"filters":[{"name":"x","extensions":[1]}]})",
  };
  // A filter missing its name is refused just like a value of the wrong type.
  for (const char* text : cases) EXPECT_FALSE(read_file_dialog_options(base::json::Value::parse(text))) << text;
}

TEST(FileDialogResult, WhatThePageResolvesWith) {
  struct Case {
    FileDialogAnswer answer;
    bool multiple;
    const char* page_sees;
  };
  // A cancel is null in either mode. Single mode resolves with the first path only, and an empty
  // choice is null there but [] in multiple mode.
  const Case cases[] = {
      {std::nullopt, false, "null"},
      {std::nullopt, true, "null"},
      {std::vector<std::string>{"/a"}, false, R"("/a")"},
      {std::vector<std::string>{"/a", "/b"}, true, R"(["/a","/b"])"},
      {std::vector<std::string>{"/a", "/b"}, false, R"("/a")"},
      {std::vector<std::string>{}, false, "null"},
      {std::vector<std::string>{}, true, "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_dialog_result(c.answer, c.multiple).dump(), c.page_sees);
}

TEST(FileDialogReply, AnswersOnceAndCancelsWhenDropped) {
  std::vector<FileDialogAnswer> seen;
  auto record = [&seen](FileDialogAnswer answer) { seen.push_back(std::move(answer)); };
  { FileDialogReply dropped(record); }
  {
    FileDialogReply chosen(record);
    chosen.choose({"/x"});
  }
  {
    FileDialogReply moved(record);
    // The moved-from reply sends nothing when it is destroyed, so only the thread's choice is
    // recorded. That is why six replies produce five entries.
    FileDialogReply target(std::move(moved));
    std::thread([reply = std::move(target)]() mutable { reply.choose({"/y", "/z"}); }).join();
  }
  {
    FileDialogReply replaced(record);
    // The replaced reply cancels here, and the new one cancels when the scope ends, giving entries
    // 3 and 4.
    replaced = FileDialogReply(record);  // the first one's dialog is cancelled
  }
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_FALSE(seen[0]);
  EXPECT_EQ(seen[1], (std::vector<std::string>{"/x"}));
  EXPECT_EQ(seen[2], (std::vector<std::string>{"/y", "/z"}));
  EXPECT_FALSE(seen[3]);
  EXPECT_FALSE(seen[4]);
}

TEST(FileDialogReplyDeathTest, AnsweringTwiceAborts) {
  EXPECT_DEATH(
      {
        FileDialogReply reply([](FileDialogAnswer) {});
        reply.cancel();
        reply.cancel();
      },
      "answered twice");
}

}  // namespace
}  // namespace webview
