#include "base/window_probe.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines macros (None, Bool) that gtest uses as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_client.h"
#include "support/xvfb_server.h"

namespace talmor {
namespace {

using testing::ScopedEnv;
using testing::XvfbServer;

// Windows made on a connection of the test's own.
class Windows {
  public:
    explicit Windows(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~Windows() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    Window root() const { return DefaultRootWindow(d_); }

    Window make(Window parent, std::optional<std::uint32_t> pid, bool map,
                bool input_only = false) {
        Window w = input_only ? XCreateWindow(d_, parent, 0, 0, 50, 50, 0, 0, InputOnly,
                                              CopyFromParent, 0, nullptr)
                              : XCreateSimpleWindow(d_, parent, 0, 0, 50, 50, 0, 0, 0);
        if (pid) {
            const long value = static_cast<long>(*pid);
            XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        }
        if (map) XMapWindow(d_, w);
        XSync(d_, False);
        return w;
    }
    void map(Window w) {
        XMapWindow(d_, w);
        XSync(d_, False);
    }
    void destroy(Window w) {
        XDestroyWindow(d_, w);
        XFlush(d_);
    }

  private:
    Display* d_;
};

// The window tables below are made on one connection of the test's own, with
// `_NET_WM_PID` naming made-up processes: they are read as a server without
// the X-Resource extension would have them read.
bool found(std::uint32_t pid, const std::string& display,
           WindowOwner owner = WindowOwner::net_wm_pid) {
    WindowProbe probe{pid, true};  // a search starts from "not found"
    search_windows(probe, display, owner);
    return probe.found;
}

// A client process of its own: `make` runs in it, on its own connection, and
// its windows stay until the object goes.
class ClientProcess {
  public:
    ClientProcess(const std::string& display, const std::function<void(Windows&)>& make) {
        int ready[2];
        int hold[2];
        if (::pipe(ready) != 0) return;
        if (::pipe(hold) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            {
                Windows own(display);
                if (own.ok()) {
                    make(own);
                    (void)!::write(ready[1], "1", 1);
                }
                char c;
                (void)!::read(hold[0], &c, 1);  // until the test lets go
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char c = 0;
        ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~ClientProcess() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;
    bool ok() const { return ok_; }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool ok_ = false;
};

class WindowProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        ASSERT_TRUE(windows_.ok());
    }
    XvfbServer xvfb_;
    Windows windows_{xvfb_.display()};
};

TEST_F(WindowProbeTest, OnlyAViewableInputOutputTopLevelWindowOfThePidCounts) {
    Windows& w = windows_;
    w.make(w.root(), 1001, true);                               // plain top-level window
    w.make(w.root(), 1002, false);                              // never mapped
    w.make(w.root(), 1003, true, /*input_only=*/true);          // a leader-style InputOnly window
    w.make(w.make(w.root(), std::nullopt, true), 1004, true);   // inside a frame
    w.make(w.make(w.root(), std::nullopt, false), 1005, true);  // inside a hidden frame
    w.make(w.make(w.make(w.root(), std::nullopt, true), std::nullopt, true), 1006, true);
    w.make(w.make(w.root(), 1007, true), 1008, true);  // 1008 is only a child window
    w.make(w.root(), 0xfffffff0u, true);               // pids use all 32 bits

    struct Case {
        std::uint32_t pid;
        bool expected;
    } cases[] = {{1001, true},        {1002, false},        {1003, false}, {1004, true},
                 {1005, false},       {1006, true},         {1007, true},  {1008, false},
                 {0xfffffff0u, true}, {0x7ffffff0u, false}, {4242, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(found(c.pid, xvfb_.display()), c.expected) << c.pid;
    }
}

TEST_F(WindowProbeTest, HiddenWindowCountsOnceShown) {
    const Window w = windows_.make(windows_.root(), 2001, false);
    EXPECT_FALSE(found(2001, xvfb_.display()));
    windows_.map(w);
    EXPECT_TRUE(found(2001, xvfb_.display()));
}

// Where the server offers X-Resource (Xvfb does), the owner is the process of
// the client that made the window, whatever `_NET_WM_PID` says or whether it
// is there at all.
TEST_F(WindowProbeTest, OwnerFromTheXResourceExtension) {
    Windows& w = windows_;
    const Window frame = w.make(w.root(), std::nullopt, true);  // a window manager's frame
    ClientProcess plain(xvfb_.display(), [](Windows& c) { c.make(c.root(), std::nullopt, true); });
    ClientProcess hidden(xvfb_.display(),
                         [](Windows& c) { c.make(c.root(), std::nullopt, false); });
    ClientProcess input_only(xvfb_.display(), [](Windows& c) {
        c.make(c.root(), std::nullopt, true, /*input_only=*/true);
    });
    ClientProcess framed(xvfb_.display(),
                         [frame](Windows& c) { c.make(frame, std::nullopt, true); });
    ClientProcess claims(xvfb_.display(), [](Windows& c) { c.make(c.root(), 9001, true); });
    for (const ClientProcess* p : {&plain, &hidden, &input_only, &framed, &claims}) {
        ASSERT_TRUE(p->ok());
    }

    struct Case {
        const char* name;
        std::uint32_t pid;
        WindowOwner owner;
        bool expected;
    } cases[] = {
        {"no _NET_WM_PID", plain.pid(), WindowOwner::x_resource, true},
        {"never mapped", hidden.pid(), WindowOwner::x_resource, false},
        {"InputOnly", input_only.pid(), WindowOwner::x_resource, false},
        {"inside another process's frame", framed.pid(), WindowOwner::x_resource, true},
        {"_NET_WM_PID of someone else", claims.pid(), WindowOwner::x_resource, true},
        {"the process _NET_WM_PID names", 9001, WindowOwner::x_resource, false},
        {"nobody's", 4242, WindowOwner::x_resource, false},
        // Without the extension only the property names an owner.
        {"no _NET_WM_PID, property only", plain.pid(), WindowOwner::net_wm_pid, false},
        {"the property's process", 9001, WindowOwner::net_wm_pid, true},
        {"its maker, property only", claims.pid(), WindowOwner::net_wm_pid, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(found(c.pid, xvfb_.display(), c.owner), c.expected) << c.name;
    }
}

TEST_F(WindowProbeTest, DisplayComesFromTheEnvironment) {
    // A window of this process: X-Resource names it as the owner.
    windows_.make(windows_.root(), std::nullopt, true);
    WindowProbe probe{static_cast<std::uint32_t>(::getpid()), false};
    {
        ScopedEnv display("DISPLAY", xvfb_.display());
        search_windows(probe);
        EXPECT_TRUE(probe.found);
    }
    ::unsetenv("DISPLAY");
    search_windows(probe);
    EXPECT_FALSE(probe.found);
}

TEST(WindowProbe, NoDisplayFindsNothing) {
    EXPECT_FALSE(found(1, ":4093"));  // nobody serves it
    EXPECT_FALSE(found(1, "not a display"));
}

TEST_F(WindowProbeTest, WindowsVanishingDuringTheWalkAreSkipped) {
    windows_.make(windows_.root(), 4001, true);
    // Another client keeps creating and destroying windows, some inside frames,
    // so walks meet windows that are gone by the time they are asked about.
    // Searches run on several threads at once, each with its own connection.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread churn([&] {
        Windows other(xvfb_.display());
        while (!stop.load()) {
            std::vector<Window> made;
            for (std::uint32_t i = 0; i < 20; ++i) {
                const Window frame = other.make(other.root(), std::nullopt, true);
                other.make(frame, 5000 + i, true);
                made.push_back(frame);
                made.push_back(other.make(other.root(), 6000 + i, true));
            }
            for (Window w : made) other.destroy(w);
            rounds.fetch_add(1);
        }
    });
    std::atomic<int> misses{0};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t) {
        searchers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                if (!found(4001, xvfb_.display())) misses.fetch_add(1);
                // Clients inside frames that come and go: found or not,
                // depending on the moment, but the walk goes through them.
                (void)found(5000 + static_cast<std::uint32_t>(i % 20), xvfb_.display());
                if (found(7000, xvfb_.display())) misses.fetch_add(1);  // never there
                // The same walks with owners from X-Resource: every window
                // here is this process's.
                const auto self = static_cast<std::uint32_t>(::getpid());
                if (!found(self, xvfb_.display(), WindowOwner::x_resource)) misses.fetch_add(1);
                if (found(7000, xvfb_.display(), WindowOwner::x_resource)) misses.fetch_add(1);
            }
        });
    }
    for (auto& t : searchers) t.join();
    stop = true;
    churn.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_GT(rounds.load(), 0);
}

}  // namespace
}  // namespace talmor
