// The framework's main loop over GLib (no display needed): work posted from any thread runs on the
// main thread in the order each thread posted it; the loop's end drops what is left, and dropping
// work that posts as it goes (a reply that answers when dropped) cannot hang the loop.
#include "framework/gtk/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ordovane::framework::gtk {
namespace {

using namespace std::chrono_literals;

TEST(GlibLoopTest, WorkFromManyThreadsRunsOnTheMainThreadInTheOrderEachPosted) {
  GlibLoop loop;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);  // main thread only
  int done = 0;
  bool on_main = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.post([&, t, i] {
          on_main = on_main && loop.on_main_thread();
          seen[t].push_back(i);
          ++done;
        });
      }
    });
  }
  ASSERT_TRUE(loop.run_until([&] { return done == kThreads * kEach; }, 30s));
  for (auto& t : threads) t.join();
  EXPECT_TRUE(on_main);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(s[i], i);
  }
}

TEST(GlibLoopTest, RunEndsAtQuitAndWhatIsLeftOrComesLaterIsDropped) {
  GlibLoop loop;
  std::vector<std::string> ran;
  loop.post([&] {
    ran.push_back("first");
    loop.quit();
    loop.post([&] { ran.push_back("posted after the end"); });
  });
  loop.post([&] { ran.push_back("queued behind the end"); });
  loop.run();
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  loop.run();  // ended already: returns at once
  EXPECT_EQ(ran.size(), 1u);
}

TEST(GlibLoopTest, DroppedWorkThatPostsAsItGoesDoesNotHang) {
  struct PostsWhenDropped {
    explicit PostsWhenDropped(GlibLoop& l) : loop(l) {}
    ~PostsWhenDropped() { loop.post([] {}); }
    GlibLoop& loop;
  };
  GlibLoop loop;
  auto holder = std::make_shared<PostsWhenDropped>(loop);
  loop.post([holder] {});
  holder.reset();
  loop.quit();
  SUCCEED();
}

TEST(GlibLoopTest, RunUntilGivesUpAtItsLimit) {
  GlibLoop loop;
  EXPECT_FALSE(loop.run_until([] { return false; }, 20ms));
  bool flag = false;
  std::thread([&] { loop.post([&] { flag = true; }); }).join();
  EXPECT_TRUE(loop.run_until([&] { return flag; }, 30s));
}

}  // namespace
}  // namespace ordovane::framework::gtk
