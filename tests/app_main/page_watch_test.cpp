#include "backend/app_main/page_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "backend/server/app.hpp"
#include "tests/server/test_client.hpp"
#include "tests/support/manual_sleeps.hpp"
#include "tests/support/scratch_folder.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wandrel::shell::PageWatch;
using wandrel::testing::WsClient;

// A demo server on a free loopback port, its live pages watched with graces
// that pass when the test says so.
class WatchedApp : public ::testing::Test {
  protected:
    WatchedApp()
        : base_("pages"),
          app_(make_app(base_.path())),
          sleeps_(app_->io().get_executor()),
          watch_(
              app_->io().get_executor(), [this] { return grace(); },
              [this] {
                  std::lock_guard lock(mutex_);
                  ++gone_;
                  changed_.notify_all();
              }) {
        app_->listen(0);
        app_->on_pages_changed([this](std::size_t open) {
            watch_.pages(open);
            std::lock_guard lock(mutex_);
            open_ = open;
            told_ = true;
            changed_.notify_all();
        });
        loop_ = std::thread([this] { app_->run(); });
    }

    // The watch and its graces go before the loop they live on.
    ~WatchedApp() override {
        pages_.clear();
        app_->stop();
        loop_.join();
    }

    void open_page() { pages_.push_back(std::make_unique<WsClient>(app_->port())); }
    void close_page() { pages_.erase(pages_.begin()); }

    // Until the server has counted `open` pages.
    void wait_for_pages(std::size_t open) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return told_ && open_ == open; }))
            << "the server counts " << open_ << " pages, not " << open;
    }
    // Until `begun` graces have started.
    void wait_for_graces(int begun) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return begun_ == begun; }));
    }
    // Ends the graces under way (or the one that began first), and waits
    // until each has been heard out.
    void pass_graces(bool oldest_only = false) {
        int until = 0;
        {
            std::lock_guard lock(mutex_);
            until = oldest_only ? over_ + 1 : begun_;
        }
        on_loop([this, oldest_only] { oldest_only ? sleeps_.pass_oldest() : sleeps_.pass(); });
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return over_ == until; }));
        lock.unlock();
        // What follows a grace's end runs in the same turn of the loop.
        settle();
    }
    int gone() {
        std::lock_guard lock(mutex_);
        return gone_;
    }
    // One turn of the loop after everything already queued there.
    void settle() {
        on_loop([] {});
    }
    int graces_begun() {
        std::lock_guard lock(mutex_);
        return begun_;
    }

  private:
    static std::unique_ptr<wandrel::server::App> make_app(const fs::path& base) {
        fs::create_directories(base / "frontend");
        fs::create_directories(base / "data");
        return std::make_unique<wandrel::server::App>(
            wandrel::server::AppOptions{.demo = true, .root = base, .data_dir = base / "data"});
    }
    asio::awaitable<void> grace() {
        {
            std::lock_guard lock(mutex_);
            ++begun_;
            changed_.notify_all();
        }
        co_await sleeps_.sleep();
        std::lock_guard lock(mutex_);
        ++over_;
        changed_.notify_all();
    }
    template <typename Work>
    void on_loop(Work work) {
        std::promise<void> done;
        asio::post(app_->io(), [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    wandrel::test::ScratchFolder base_;
    std::unique_ptr<wandrel::server::App> app_;
    wandrel::testing::ManualSleeps sleeps_;
    PageWatch watch_;
    std::thread loop_;
    std::vector<std::unique_ptr<WsClient>> pages_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t open_ = 0;
    bool told_ = false;
    int begun_ = 0, over_ = 0, gone_ = 0;
};

TEST_F(WatchedApp, NothingEndsBeforeAFirstPageCame) {
    wait_for_pages(0);
    for (int turn = 0; turn < 3; ++turn)
        settle();
    EXPECT_EQ(graces_begun(), 0) << "no page yet, and a grace began";
    // It still hears the first page go.
    open_page();
    wait_for_pages(1);
    close_page();
    wait_for_graces(1);
    pass_graces();
    EXPECT_EQ(gone(), 1);
}

TEST_F(WatchedApp, APageThatComesBackWithinTheGraceKeepsItOpen) {
    open_page();
    open_page();
    wait_for_pages(2);
    close_page();
    wait_for_pages(1);
    // A reload: the page goes, and comes back before the grace is over.
    close_page();
    wait_for_graces(1);
    open_page();
    wait_for_pages(1);
    pass_graces();
    EXPECT_EQ(gone(), 0) << "a reload ended the interface";
    EXPECT_EQ(graces_begun(), 1) << "a grace began while a page was still open";

    // Reloaded again, and the page leaves a second time before the first
    // grace is over: that grace says nothing of the second leaving.
    close_page();
    wait_for_graces(2);
    open_page();
    wait_for_pages(1);
    close_page();
    wait_for_graces(3);
    pass_graces(true);
    EXPECT_EQ(gone(), 0) << "a grace begun before the reload cut the next one short";
    pass_graces();
    EXPECT_EQ(gone(), 1) << "said once, however many graces end";
}

TEST_F(WatchedApp, TheLastPageClosingEndsItOnceTheGraceIsOver) {
    open_page();
    wait_for_pages(1);
    close_page();
    wait_for_graces(1);
    EXPECT_EQ(gone(), 0) << "ended before the grace was over";
    pass_graces();
    EXPECT_EQ(gone(), 1);
    // Said once: a page that comes and goes afterwards changes nothing.
    open_page();
    wait_for_pages(1);
    close_page();
    wait_for_pages(0);
    settle();
    pass_graces();
    EXPECT_EQ(gone(), 1);
}

}  // namespace
