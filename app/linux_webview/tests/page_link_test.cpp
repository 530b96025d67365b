#include "app/linux_webview/page_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/linux_webview/channel.h"
#include "app/linux_webview/responder.h"

namespace webview {
namespace {

// The main thread of these tests: drains the queue whenever it was woken.
struct MainLoop {
  std::atomic<int> wakes{0};
  MainQueue queue{[this] { ++wakes; }};
};

TEST(PageLink, ChannelMessagesArriveInOrderAndBeforeTheReply) {
  MainLoop loop;
  std::vector<std::string> seen;  // main thread only
  auto link = std::make_shared<QueuedPageLink>(loop.queue, [&](PageEvent&& e) {
    if (auto* m = std::get_if<ChannelMessage>(&e)) seen.push_back("c" + std::to_string(m->channel_id) + ":" + m->message);
    if (auto* s = std::get_if<SettleCall>(&e)) seen.push_back("r" + std::to_string(s->call_id));
  });
  Responder responder(link, 1, "upload");
  Channel channel(link, 4);
  std::atomic<bool> done{false};
  std::thread worker([&, r = std::move(responder)]() mutable {
    for (int i = 0; i < 200; ++i) channel.send(base::json::Value{{"sentBytes", i}});
    r.json_text("null");
    done = true;
  });
  // Drain while the worker runs, as the main loop would.
  while (!done) loop.queue.drain();
  worker.join();
  loop.queue.drain();
  ASSERT_EQ(seen.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], "c4:{\"sentBytes\":" + std::to_string(i) + "}");
  EXPECT_EQ(seen.back(), "r1");
  EXPECT_GE(loop.wakes.load(), 1);
}

TEST(PageLink, EventsAfterCloseAreDropped) {
  MainLoop loop;
  int delivered = 0;
  auto link = std::make_shared<QueuedPageLink>(loop.queue, [&](PageEvent&&) { ++delivered; });
  link->send(ChannelMessage{1, "1"});
  link->close();  // the view went away before the queue ran
  link->send(ChannelMessage{1, "2"});
  loop.queue.drain();
  EXPECT_EQ(delivered, 0);
}

// Call and channel numbers start again at 1 in every document: each event
// names the document it answers, so the page drops what an earlier document
// asked for.
TEST(PageLink, ADocumentLinkNamesItsDocumentOnEveryEvent) {
  MainLoop loop;
  std::vector<std::string> seen;
  auto window = std::make_shared<QueuedPageLink>(loop.queue, [&](PageEvent&& e) {
    if (auto* m = std::get_if<ChannelMessage>(&e)) seen.push_back(m->document + ":c" + std::to_string(m->channel_id));
    if (auto* s = std::get_if<SettleCall>(&e)) seen.push_back(s->document + ":r" + std::to_string(s->call_id));
  });
  auto old_page = std::make_shared<DocumentLink>(window, "d1");
  auto new_page = std::make_shared<DocumentLink>(window, "d2");
  Channel(old_page, 1).send_json("1");
  Responder(old_page, 1, "slow").json_text("1");
  Channel(new_page, 1).send_json("2");
  Responder(new_page, 1, "slow").json_text("2");
  loop.queue.drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"d1:c1", "d1:r1", "d2:c1", "d2:r1"}));
  window->set_shares_memory(true);
  EXPECT_TRUE(new_page->shares_memory());
}

TEST(MainQueue, WakesOncePerBatchAndRunsJobsPushedWhileDraining) {
  MainLoop loop;
  std::vector<int> order;
  loop.queue.push([&] {
    order.push_back(1);
    loop.queue.push([&] { order.push_back(3); });
  });
  loop.queue.push([&] { order.push_back(2); });
  EXPECT_EQ(loop.wakes.load(), 1);
  EXPECT_EQ(loop.queue.drain(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  loop.queue.push([] {});
  EXPECT_EQ(loop.wakes.load(), 2);
}

TEST(MainQueue, RunsAtOnceOnlyOnTheOwnerWithNothingAhead) {
  MainLoop loop;
  std::vector<int> order;
  loop.queue.run_or_push([&] { order.push_back(0); });  // no owner yet: queued
  EXPECT_TRUE(order.empty());
  loop.queue.set_owner(std::this_thread::get_id());
  loop.queue.run_or_push([&] { order.push_back(1); });  // 0 is ahead: queued behind it
  EXPECT_TRUE(order.empty());
  loop.queue.push([&] {
    order.push_back(2);
    loop.queue.run_or_push([&] { order.push_back(4); });  // 3 is still ahead in this batch
  });
  loop.queue.push([&] { order.push_back(3); });
  loop.queue.drain();
  loop.queue.run_or_push([&] { order.push_back(5); });  // idle owner: runs now
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  std::thread([&] { loop.queue.run_or_push([&] { order.push_back(6); }); }).join();  // not the owner
  EXPECT_EQ(order.size(), 6u);
  loop.queue.drain();
  EXPECT_EQ(order.back(), 6);
}

}  // namespace
}  // namespace webview
