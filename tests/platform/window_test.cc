/*
 * Exercises windows and their messages: classes, creation, posting, broadcasts with and without
 * waiting, destruction, and the table that maps handles to entries. A window belongs to the thread
 * that made it, so tests create windows either on a short-lived thread that pumps its own queue by
 * hand or on a LoopThread that dispatches for them. Procedures write what they receive into a
 * Recorder, and the test compares that record once the owner has dispatched or ended. Entries
 * registered directly in the table stand for windows that no thread here owns.
 */
#include "platform/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock.h"
#include "platform/loop_thread.h"
#include "platform/message_queue.h"
#include "platform/window_table.h"

namespace vidane::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LoopThread;

// What window procedures saw, from any thread, in the order they saw it.
class Recorder {
 public:
  // The returned procedure keeps a pointer to this Recorder, so the Recorder must outlive the
  // class registration. In WindowTest that holds because TearDown unregisters the classes before
  // the recorder_ member is destroyed.
  WindowProcedure Procedure(std::intptr_t result = 0) {
    return [this, result](const Message& m) {
      Add(m);
      return result;
    };
  }
  void Add(const Message& m) EXCLUDES(lock_) {
    {
      LockHolder hold(lock_);
      seen_.push_back(m);
    }
    // Notified after the lock is released, so that a woken waiter does not at once block on it
    // again.
    changed_.notify_all();
  }
  std::vector<Message> Seen() EXCLUDES(lock_) {
    LockHolder hold(lock_);
    // Returns a copy, so callers can compare and iterate without the lock while procedures go on
    // adding.
    return seen_;
  }
  // Waits (bounded) until at least `count` messages were seen.
  bool WaitFor(std::size_t count) EXCLUDES(lock_) {
    LockHolder hold(lock_);
    // The deadline is a fixed point in time, so wake-ups for earlier messages do not extend the
    // wait.
    return WaitUntil(changed_, lock_, std::chrono::steady_clock::now() + seconds(10),
                     [&]() REQUIRES(lock_) { return seen_.size() >= count; });
  }

 private:
  Lock lock_;
  std::condition_variable changed_;
  std::vector<Message> seen_ GUARDED_BY(lock_);
};

// Runs `fn` on a fresh thread and waits for it; windows made there die with that thread.
template <class Fn>
void OnNewThread(Fn fn) {
  // Joining before the return is what lets callers capture their locals by reference. A failed
  // ASSERT inside fn leaves only fn; the calling test goes on after the join.
  std::thread thread(fn);
  thread.join();
}

WindowHandle MustCreate(std::string_view class_name, std::string_view name,
                        Visibility visibility = Visibility::kHidden,
                        WindowHandle parent = kNoWindow) {
  // Fails softly: an ASSERT cannot be used in a function that returns a value, so a failure is
  // recorded and the caller goes on with kNoWindow.
  Result<WindowHandle> window = CreateWindow(class_name, name, visibility, parent);
  EXPECT_TRUE(window.ok()) << window.error().message;
  return window.ok() ? window.value() : kNoWindow;
}

// Classes are process-wide, so each case registers its own names and removes them at the end.
class WindowTest : public ::testing::Test {
 protected:
  std::string AddClass(WindowProcedure procedure) {
    // The name is the running test's name and the count of classes so far, so the first class of
    // UserDataAndVisibility is UserDataAndVisibility_0 and a second one would end in _1.
    std::string name =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
        std::to_string(classes_.size());
    Status status = RegisterWindowClass(name, std::move(procedure));
    EXPECT_TRUE(status.ok()) << status.error().message;
    classes_.push_back(name);
    return name;
  }
  void TearDown() override {
    // A class with living windows is refused with EBUSY, so the windows must be gone by now. They
    // are, because the threads that own them end within the test body.
    for (const auto& name : classes_) (void)UnregisterWindowClass(name);
  }

  Recorder recorder_;

 private:
  std::vector<std::string> classes_;
};

TEST_F(WindowTest, DispatchRunsTheClassProcedureOnTheDispatchingThread) {
  std::string cls = AddClass(recorder_.Procedure(42));
  OnNewThread([&] {
    WindowHandle window = MustCreate(cls, "w");
    EXPECT_EQ(GetWindowThread(window), CurrentThreadId());
    for (std::uintptr_t i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessage(window, kMsgUser, i, -1));
    ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), kMsgUser + 9));

    Message m;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(GetMessage(&m));
      // DispatchMessage hands back what the procedure returned, here the 42 given to
      // recorder_.Procedure.
      EXPECT_EQ(DispatchMessage(m), 42);
    }
    // A thread message has no window and reaches no procedure.
    ASSERT_TRUE(GetMessage(&m));
    EXPECT_EQ(m.window, kNoWindow);
    EXPECT_EQ(DispatchMessage(m), 0);

    // Three entries and no fourth: the thread message was taken from the same queue but never
    // recorded.
    EXPECT_EQ(recorder_.Seen(), (std::vector<Message>{{window, kMsgUser, 1, -1},
                                                      {window, kMsgUser, 2, -1},
                                                      {window, kMsgUser, 3, -1}}));
  });
}

TEST_F(WindowTest, PostFromAnotherThreadReachesTheOwnersLoop) {
  std::atomic<ThreadId> ran_on{0};
  std::string cls = AddClass([&](const Message& m) {
    // Stored before the message is recorded, so that ran_on is already set when WaitFor(1) lets
    // the test read it.
    ran_on = CurrentThreadId();
    recorder_.Add(m);
    return std::intptr_t{0};
  });
  WindowHandle window = kNoWindow;
  // The next line uses window, so this relies on the LoopThread constructor returning only after
  // the setup function has run.
  LoopThread owner([&] { window = MustCreate(cls, "w"); });
  ASSERT_TRUE(PostMessage(window, kMsgUser, 5, 6));
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Seen()[0], (Message{window, kMsgUser, 5, 6}));
  EXPECT_EQ(ran_on.load(), owner.id());
}

TEST_F(WindowTest, UserDataAndVisibility) {
  std::string cls = AddClass(DefaultWindowProc);
  OnNewThread([&] {
    WindowHandle parent = MustCreate(cls, "parent");
    WindowHandle child = MustCreate(cls, "child", Visibility::kVisible, parent);

    EXPECT_EQ(GetWindowUserData(parent), 0);
    // The extremes show that the full width of intptr_t is kept. The final 0 puts the parent back
    // to its initial value, which the per-window check below depends on.
    for (std::intptr_t value : {std::intptr_t{667}, INTPTR_MIN, INTPTR_MAX, std::intptr_t{0}}) {
      ASSERT_TRUE(SetWindowUserData(parent, value));
      EXPECT_EQ(GetWindowUserData(parent), value);
    }
    ASSERT_TRUE(SetWindowUserData(child, 667));
    EXPECT_EQ(GetWindowUserData(parent), 0) << "user data is per window";

    // A shown child of a hidden parent is not visible.
    EXPECT_FALSE(IsWindowVisible(parent));
    EXPECT_FALSE(IsWindowVisible(child));
    ASSERT_TRUE(SetWindowVisible(parent, true));
    EXPECT_TRUE(IsWindowVisible(parent));
    EXPECT_TRUE(IsWindowVisible(child));
    // Hiding works downwards only: the child's own flag goes off while the parent stays visible.
    ASSERT_TRUE(SetWindowVisible(child, false));
    EXPECT_FALSE(IsWindowVisible(child));
    EXPECT_TRUE(IsWindowVisible(parent));

    // Destroying the parent takes the child with it, so both handles are dead in the loop below.
    ASSERT_TRUE(DestroyWindow(parent).ok());
    for (WindowHandle gone : {parent, child, kNoWindow}) {
      // A gone window reads as 0, the same as a living one whose user data was never set, so the
      // value alone does not tell them apart.
      EXPECT_EQ(GetWindowUserData(gone), 0);
      EXPECT_FALSE(SetWindowUserData(gone, 667));
      EXPECT_FALSE(IsWindowVisible(gone));
      EXPECT_FALSE(SetWindowVisible(gone, true));
    }
  });
}

TEST_F(WindowTest, FindWindowMatchesLivingTopLevelWindowsByClassAndName) {
  std::string cls = AddClass(DefaultWindowProc);
  std::string child_cls = AddClass(DefaultWindowProc);
  std::string alpha = cls + "_alpha", beta = cls + "_beta", gamma = cls + "_gamma";
  auto upper = [](std::string s) {
    // The cast matters because toupper is undefined for negative values other than EOF, which a
    // plain char may hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  OnNewThread([&] {
    WindowHandle a = MustCreate(cls, alpha);
    // Never destroyed in the lambda: the last check of the test needs it alive until its thread
    // ends.
    WindowHandle b = MustCreate(cls, beta, Visibility::kVisible);
    MustCreate(child_cls, gamma, Visibility::kVisible, a);

    struct Case {
      std::string cls, name;
      WindowHandle expected;
    };
    for (const Case& c : std::vector<Case>{
             {cls, alpha, a},
             {upper(cls), upper(alpha), a},  // case is ignored
             {cls, beta, b},
             {"", beta, b},                  // an empty class matches any
             {child_cls, gamma, kNoWindow},  // child windows are not searched
             {child_cls, "", kNoWindow},
             {cls, gamma, kNoWindow},
             {cls, alpha + "x", kNoWindow},
             {cls + "x", alpha, kNoWindow},
         }) {
      EXPECT_EQ(FindWindow(c.cls, c.name), c.expected) << c.cls << " / " << c.name;
    }
    ASSERT_TRUE(DestroyWindow(a).ok());
    EXPECT_EQ(FindWindow(cls, alpha), kNoWindow);
  });
  EXPECT_EQ(FindWindow(cls, beta), kNoWindow) << "windows die with their thread";
}

TEST_F(WindowTest, BroadcastReachesEveryTopLevelWindowButNoChild) {
  std::string cls = AddClass(recorder_.Procedure());
  WindowHandle top1 = kNoWindow, top2 = kNoWindow, child = kNoWindow;
  {
    LoopThread first([&] { top1 = MustCreate(cls, "top1"); });
    LoopThread second([&] {
      top2 = MustCreate(cls, "top2");
      child = MustCreate(cls, "child", Visibility::kVisible, top2);
    });
    // Three windows exist but only top1 and top2 count. The number also relies on no other
    // top-level window being alive in the process.
    EXPECT_EQ(BroadcastMessage(kMsgPowerBroadcast, kPowerSuspend, 0), 2);
    ASSERT_TRUE(recorder_.WaitFor(2));
  }  // both loops have drained their queues and ended
  std::vector<Message> seen = recorder_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  std::vector<WindowHandle> reached{seen[0].window, seen[1].window};
  // The two windows live on different threads, so either may record first.
  EXPECT_TRUE((reached == std::vector<WindowHandle>{top1, top2}) ||
              (reached == std::vector<WindowHandle>{top2, top1}));
  for (const Message& m : seen) {
    EXPECT_EQ(m.id, kMsgPowerBroadcast);
    EXPECT_EQ(m.wparam, kPowerSuspend);
  }
  // Both owner threads have ended and taken their windows along, so nothing is left to post to.
  EXPECT_EQ(BroadcastMessage(kMsgDeviceChange, kDeviceNodesChanged, 0), 0);
}

// A procedure that takes its time, so that a wait that does not wait would see it unfinished.
WindowProcedure SlowProcedure(Recorder& recorder) {
  return [&recorder](const Message& m) {
    // Sleeps before recording, so a broadcast that returned too early would find fewer entries
    // than it posted.
    if (m.id == kMsgUser) std::this_thread::sleep_for(milliseconds(100));
    recorder.Add(m);
    return std::intptr_t{0};
  };
}

TEST_F(WindowTest, AWaitingBroadcastReturnsOnceTheOtherThreadsHaveDispatchedIt) {
  std::string cls = AddClass(SlowProcedure(recorder_));
  WindowHandle top1 = kNoWindow, top2 = kNoWindow;
  LoopThread first([&] { top1 = MustCreate(cls, "top1"); });
  LoopThread second([&] {
    top2 = MustCreate(cls, "top2");
    MustCreate(cls, "child", Visibility::kHidden, top2);
  });
  // The bound is far above the 100 ms each procedure takes, and the test thread owns no window, so
  // both posts are waited for and none is left unfinished.
  const BroadcastWaitResult result = BroadcastMessageAndWait(kMsgUser, 3, 4, seconds(30));
  EXPECT_EQ(result.posted, 2);
  EXPECT_EQ(result.unfinished, 0);
  std::vector<Message> seen = recorder_.Seen();
  ASSERT_EQ(seen.size(), 2u) << "both top-level windows, before the wait returned";
  for (const Message& m : seen) {
    EXPECT_TRUE(m.window == top1 || m.window == top2) << m.window;
    EXPECT_EQ(m.wparam, 3u);
    EXPECT_EQ(m.lparam, 4);
  }
}

TEST_F(WindowTest, AWaitingBroadcastEndsAtItsBoundWhenAWindowIsNeverDispatched) {
  std::string cls = AddClass(SlowProcedure(recorder_));
  // One promise tells the test that the window exists, so the broadcast cannot miss it; the other
  // keeps its thread away from its queue until the result has been checked.
  std::promise<void> release;
  std::promise<void> created;
  std::thread stuck([&] {
    MustCreate(cls, "stuck");
    created.set_value();
    release.get_future().wait();  // takes no message meanwhile
  });
  created.get_future().wait();
  LoopThread looping([&] { MustCreate(cls, "looping"); });

  // 300 ms leaves room for the looping window's 100 ms, so of the two posts one finishes and is
  // recorded, and the other is still queued when the bound is reached.
  const BroadcastWaitResult result = BroadcastMessageAndWait(kMsgUser, 0, 0, milliseconds(300));
  EXPECT_EQ(result.posted, 2);
  EXPECT_EQ(result.unfinished, 1) << "the stuck window only";
  EXPECT_EQ(recorder_.Seen().size(), 1u);
  // Has to come before the join, since the stuck thread ends only after this. Its window then dies
  // with the message still undispatched.
  release.set_value();
  stuck.join();
}

// The caller's own windows get the message in the caller's queue; waiting for them would wait
// for the caller itself.
TEST_F(WindowTest, AWaitingBroadcastPostsToTheCallersOwnWindowsWithoutWaitingForThem) {
  std::string cls = AddClass(recorder_.Procedure());
  OnNewThread([&] {
    WindowHandle own = MustCreate(cls, "own");
    const BroadcastWaitResult result = BroadcastMessageAndWait(kMsgUser, 1, 0, seconds(30));
    EXPECT_EQ(result.posted, 1);
    // The caller's own window counts as posted but not as unfinished, although its message has not
    // been dispatched yet.
    EXPECT_EQ(result.unfinished, 0);
    Message m;
    // Peeking is enough, as the message was queued on this very thread before the broadcast
    // returned.
    ASSERT_TRUE(PeekMessage(&m));
    EXPECT_EQ(m.window, own);
    DispatchMessage(m);
    EXPECT_EQ(recorder_.Seen().size(), 1u);
  });
}

// A window that dies with the message still queued never dispatches it: the wait ends with it.
TEST_F(WindowTest, AWaitingBroadcastStopsWaitingForAWindowThatDies) {
  std::string cls = AddClass(recorder_.Procedure());
  struct Case {
    const char* how;
    bool destroy_and_loop;  // else the owner thread ends
  };
  for (const Case& c : {Case{"its thread ends", false}, Case{"it is destroyed", true}}) {
    std::promise<void> created;
    // Captures the pass's own promise and case by reference, which holds because the thread is
    // joined within the same pass.
    std::thread owner([&] {
      WindowHandle window = MustCreate(cls, "dying");
      created.set_value();
      // Returns with the message still in the queue, so in both cases the window dies while the
      // broadcast is waiting for it.
      ASSERT_TRUE(WaitForMessage(seconds(30)));  // the broadcast is queued, not taken
      if (!c.destroy_and_loop) return;
      ASSERT_TRUE(DestroyWindow(window).ok());
      // Messages for the destroyed window are dropped at dispatch.
      Message m;
      while (PeekMessage(&m)) DispatchMessage(m);
    });
    created.get_future().wait();
    const BroadcastWaitResult result = BroadcastMessageAndWait(kMsgUser, 0, 0, seconds(30));
    owner.join();
    EXPECT_EQ(result.posted, 1) << c.how;
    // Zero unfinished shows that the death ended the wait; a wait that ran to its bound would have
    // counted this window.
    EXPECT_EQ(result.unfinished, 0) << c.how;
  }
  // Only kMsgUser is ruled out, because the case that calls DestroyWindow also records a
  // kMsgDestroy.
  for (const Message& m : recorder_.Seen()) EXPECT_NE(m.id, kMsgUser);
}

TEST_F(WindowTest, GoneWindowsAreNoWindows) {
  std::string cls = AddClass(recorder_.Procedure());
  WindowHandle ended_thread = kNoWindow, destroyed = kNoWindow;
  // This window dies with its thread and not through DestroyWindow, so its procedure gets no
  // kMsgDestroy; the final comparison depends on that.
  OnNewThread([&] { ended_thread = MustCreate(cls, "a"); });
  OnNewThread([&] {
    destroyed = MustCreate(cls, "b");
    ASSERT_TRUE(DestroyWindow(destroyed).ok());
  });
  for (WindowHandle gone : {ended_thread, destroyed, kNoWindow, WindowHandle{0x7fff0123}}) {
    EXPECT_FALSE(IsWindow(gone)) << gone;
    EXPECT_FALSE(PostMessage(gone, kMsgUser)) << gone;
    EXPECT_EQ(GetWindowThread(gone), 0u) << gone;
    // The class procedure returns 0 as well, so this check alone does not prove that it was not
    // run; the comparison of Seen() after the loop does.
    EXPECT_EQ(DispatchMessage(Message{gone, kMsgUser, 0, 0}), 0) << gone;
    EXPECT_FALSE(DestroyWindow(gone).ok()) << gone;
  }
  // kMsgDestroy was the only message any procedure saw.
  EXPECT_EQ(recorder_.Seen(), (std::vector<Message>{{destroyed, kMsgDestroy, 0, 0}}));
}

TEST_F(WindowTest, DestroyTellsTheWindowAndItsChildrenAndDropsQueuedMessages) {
  std::string cls = AddClass(recorder_.Procedure());
  OnNewThread([&] {
    WindowHandle parent = MustCreate(cls, "parent");
    WindowHandle child = MustCreate(cls, "child", Visibility::kHidden, parent);
    WindowHandle grandchild = MustCreate(cls, "grandchild", Visibility::kHidden, child);
    WindowHandle other = MustCreate(cls, "other");
    ASSERT_TRUE(PostMessage(parent, kMsgUser));
    ASSERT_TRUE(PostMessage(other, kMsgUser + 1));

    // The procedures are run with kMsgDestroy inside this call, parent first, then child, then
    // grandchild. That is why these three entries precede the message for the other window, which
    // was posted earlier but waits for the loop below.
    ASSERT_TRUE(DestroyWindow(parent).ok());
    EXPECT_FALSE(IsWindow(parent));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(IsWindow(grandchild));
    EXPECT_TRUE(IsWindow(other));

    Message m;
    while (PeekMessage(&m)) DispatchMessage(m);
    // The kMsgUser posted to the parent is missing, because its window was gone before the loop
    // came to it.
    EXPECT_EQ(recorder_.Seen(), (std::vector<Message>{{parent, kMsgDestroy, 0, 0},
                                                      {child, kMsgDestroy, 0, 0},
                                                      {grandchild, kMsgDestroy, 0, 0},
                                                      {other, kMsgUser + 1, 0, 0}}));
  });
}

TEST_F(WindowTest, OnlyTheOwnerThreadDestroysAndCloseDestroysByDefault) {
  std::string cls = AddClass(DefaultWindowProc);
  WindowHandle window = kNoWindow;
  LoopThread owner([&] { window = MustCreate(cls, "w"); });

  // Called on the test thread, which does not own the window, so it is refused and the window
  // stays.
  Status refused = DestroyWindow(window);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, EPERM);
  EXPECT_TRUE(IsWindow(window));
  // Dispatched here, off the owner thread, close does nothing either.
  DispatchMessage(Message{window, kMsgClose, 0, 0});
  EXPECT_TRUE(IsWindow(window));

  // Posted this time, so DefaultWindowProc runs on the owner thread, where destroying is allowed.
  ASSERT_TRUE(PostMessage(window, kMsgClose));
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  // DefaultWindowProc records nothing to wait for, so the test polls, with a deadline to keep a
  // failure from hanging it.
  while (IsWindow(window) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(IsWindow(window));
}

TEST_F(WindowTest, DestroyFromWithinTheDestroyMessageIsHarmless) {
  std::string cls = AddClass([&](const Message& m) {
    recorder_.Add(m);
    if (m.id == kMsgDestroy) {
      // The nested call reports success but sends no second kMsgDestroy; if it did, this procedure
      // would call itself without end. The single recorded message at the end of the test shows
      // it.
      EXPECT_TRUE(DestroyWindow(m.window).ok());
    }
    return std::intptr_t{0};
  });
  OnNewThread([&] {
    WindowHandle window = MustCreate(cls, "w");
    ASSERT_TRUE(DestroyWindow(window).ok());
    EXPECT_FALSE(IsWindow(window));
  });
  EXPECT_EQ(recorder_.Seen().size(), 1u);
}

TEST_F(WindowTest, ClassAndCreateErrors) {
  std::string cls = AddClass(DefaultWindowProc);
  std::string upper = cls;
  upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  EXPECT_EQ(RegisterWindowClass(upper, DefaultWindowProc).error().code, EEXIST);
  EXPECT_EQ(RegisterWindowClass("", DefaultWindowProc).error().code, EINVAL);
  // The name is free here, so it is the empty procedure that is refused.
  EXPECT_EQ(RegisterWindowClass(cls + "_x", WindowProcedure()).error().code, EINVAL);
  EXPECT_EQ(UnregisterWindowClass(cls + "_never").error().code, ENOENT);

  OnNewThread([&] {
    EXPECT_EQ(CreateWindow(cls + "_never", "w").error().code, ENOENT);
    // A parent that does not exist gives the same code as an unknown class, here with a class that
    // is registered.
    EXPECT_EQ(CreateWindow(cls, "w", Visibility::kHidden, 0x7fff0123).error().code, ENOENT);

    WindowHandle window = MustCreate(cls, "w");
    // One living window is enough to keep the class; once it is destroyed, the same call succeeds
    // below.
    EXPECT_EQ(UnregisterWindowClass(cls).error().code, EBUSY);
    ASSERT_TRUE(DestroyWindow(window).ok());
  });
  EXPECT_TRUE(UnregisterWindowClass(cls).ok());
  // Leaves the class registered again. Its name is still in the fixture's list, so TearDown
  // removes it.
  EXPECT_TRUE(RegisterWindowClass(cls, DefaultWindowProc).ok()) << "the name is free again";
}

// A window that lives outside this process: it records what is posted to it and is alive
// until told otherwise.
class ExternalWindow : public WindowEntry {
 public:
  bool Post(const Message& m) override {
    // The same flag answers Post and IsAlive, so clearing it makes posts fail and the handle count
    // as gone.
    if (!alive) return false;
    posted.Add(m);
    return true;
  }
  bool IsAlive() const override { return alive; }
  std::string_view ClassName() const override { return "external_class"; }
  std::string_view WindowName() const override { return "external_window"; }

  std::atomic<bool> alive{true};
  Recorder posted;
};

TEST_F(WindowTest, ExternalEntryTakesPartInWindowCalls) {
  auto external = std::make_shared<ExternalWindow>();
  // The free window functions look handles up in this process-wide instance, so an entry
  // registered here takes part in them without a thread or a class.
  Result<WindowHandle> registered = WindowTable::Instance().Register(external);
  ASSERT_TRUE(registered.ok());
  WindowHandle window = registered.value();
  ASSERT_NE(window, kNoWindow);

  EXPECT_TRUE(IsWindow(window));
  // No thread of this process owns the entry, so the id is 0, as for a gone window; IsWindow tells
  // the two apart.
  EXPECT_EQ(GetWindowThread(window), 0u);
  EXPECT_TRUE(PostMessage(window, kMsgUser, 1, 2));
  ASSERT_TRUE(SetWindowUserData(window, 667));
  EXPECT_EQ(GetWindowUserData(window), 667);
  ASSERT_TRUE(SetWindowVisible(window, true));
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(FindWindow("EXTERNAL_CLASS", "external_window"), window);
  EXPECT_EQ(BroadcastMessage(kMsgDeviceChange, kDeviceNodesChanged, 0), 1);
  // There is no procedure here to run: the call returns 0 and, as the record below shows, nothing
  // is posted to the entry either.
  EXPECT_EQ(DispatchMessage(Message{window, kMsgUser, 0, 0}), 0);
  // The code is ENOENT, not the EPERM that a window owned by another thread of this process gives.
  EXPECT_EQ(DestroyWindow(window).error().code, ENOENT);
  EXPECT_EQ(external->posted.Seen(),
            (std::vector<Message>{{window, kMsgUser, 1, 2},
                                  {window, kMsgDeviceChange, kDeviceNodesChanged, 0}}));

  // Once gone (its client disconnected), the handle names nothing and the table drops it.
  external->alive = false;
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(PostMessage(window, kMsgUser));
  EXPECT_EQ(GetWindowUserData(window), 0);
  EXPECT_EQ(WindowTable::Instance().Unregister(window), nullptr);

  // Unregistering a live one ends its handle at once.
  auto second = std::make_shared<ExternalWindow>();
  WindowHandle second_window = WindowTable::Instance().Register(second).value();
  // Unregister hands the entry back to the caller, whereas a handle that names nothing gives
  // nullptr.
  EXPECT_EQ(WindowTable::Instance().Unregister(second_window), second);
  EXPECT_FALSE(IsWindow(second_window));
  EXPECT_FALSE(PostMessage(second_window, kMsgUser));
  // Ending the handle sends nothing to the entry, not even kMsgDestroy.
  EXPECT_TRUE(second->posted.Seen().empty());
}

TEST(WindowTableTest, HandlesAreNonZeroAndNotReusedSoon) {
  WindowTable table;
  EXPECT_FALSE(table.Register(nullptr).ok());
  auto entry = std::make_shared<ExternalWindow>();
  std::vector<WindowHandle> seen;
  // One entry may be registered many times and gets a new handle each time. Every third stays, so
  // 1667 remain and 3333 are released, which mixes used and freed slots.
  for (int i = 0; i < 5000; ++i) {
    Result<WindowHandle> handle = table.Register(entry);
    ASSERT_TRUE(handle.ok());
    ASSERT_NE(handle.value(), kNoWindow);
    seen.push_back(handle.value());
    if (i % 3 != 0) {
      ASSERT_EQ(table.Unregister(handle.value()), entry);
    }
  }
  // Sorting puts equal handles side by side, where adjacent_find would see them.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // Stale handles stay invalid although their slots were reused.
  for (WindowHandle h : seen) {
    // A handle that finds nothing was released above. Releasing it again must not remove whatever
    // now holds its slot.
    if (table.Find(h) == nullptr) {
      EXPECT_EQ(table.Unregister(h), nullptr);
    }
  }
}

TEST(WindowTableTest, FullTableRefusesThenRecoversAfterUnregister) {
  WindowTable table;
  auto entry = std::make_shared<ExternalWindow>();
  std::vector<WindowHandle> handles;
  for (;;) {
    Result<WindowHandle> handle = table.Register(entry);
    if (!handle.ok()) break;
    handles.push_back(handle.value());
    // Ends the loop at about a million entries if Register never refuses, well above the 65535
    // expected below.
    ASSERT_LT(handles.size(), 1u << 20) << "the table never fills";
  }
  EXPECT_EQ(handles.size(), 0xFFFFu);
  ASSERT_EQ(table.Unregister(handles[100]), entry);
  Result<WindowHandle> again = table.Register(entry);
  ASSERT_TRUE(again.ok());
  // With a single free place the new entry must take it, so the handle has to differ in more than
  // its place; otherwise the old handle would now find the new entry.
  EXPECT_NE(again.value(), handles[100]);
  EXPECT_EQ(table.Find(handles[100]), nullptr);
  EXPECT_EQ(table.Find(again.value()), entry);
}

TEST_F(WindowTest, PostsFromManyThreadsArriveCompleteAndInEachPostersOrder) {
  constexpr int kPosters = 8;
  constexpr std::uintptr_t kEach = 2000;
  std::string cls = AddClass(recorder_.Procedure());
  WindowHandle window = kNoWindow;
  {
    LoopThread owner([&] { window = MustCreate(cls, "w"); });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([window, p] {
        // The message carries its own origin: wparam is the poster's running number and lparam the
        // poster.
        for (std::uintptr_t i = 0; i < kEach; ++i) ASSERT_TRUE(PostMessage(window, kMsgUser, i, p));
      });
    }
    for (auto& t : posters) t.join();
    // Waits for all 16000 messages, 8 posters with 2000 each, before the owner's loop is ended.
    ASSERT_TRUE(recorder_.WaitFor(kPosters * kEach));
  }
  // Holds, for each poster, the number expected next. Posters may interleave freely: 0 from poster
  // 0, 0 from poster 3, 1 from poster 0 passes, but 2 from poster 0 straight after its 0 fails,
  // since 1 is expected.
  std::vector<std::uintptr_t> next(kPosters, 0);
  for (const Message& m : recorder_.Seen()) {
    ASSERT_EQ(m.wparam, next[m.lparam]) << "from poster " << m.lparam;
    ++next[m.lparam];
  }
  // The loop proves the order; this proves that nothing is missing at the end of any poster's run.
  EXPECT_EQ(next, std::vector<std::uintptr_t>(kPosters, kEach));
}

// Windows come and go on one thread while others post to them and look them up: posts to living
// windows land, posts to gone ones fail, and nothing is touched after it is freed.
TEST_F(WindowTest, PostingWhileWindowsComeAndGo) {
  std::string cls = AddClass(DefaultWindowProc);
  constexpr int kSlots = 16;
  constexpr int kPosters = 4;
  constexpr int kPasses = 1000;
  std::array<std::atomic<WindowHandle>, kSlots> current{};
  std::atomic<int> posting{kPosters};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int pass = 0; pass < kPasses; ++pass) {
        for (auto& h : current) {
          // Loaded once, so that the three calls below use the same handle. The window may be
          // destroyed between any two of them, or the slot may not be filled yet, so their results
          // are not checked.
          WindowHandle window = h.load();
          PostMessage(window, kMsgUser);
          GetWindowUserData(window);
          IsWindowVisible(window);
        }
        BroadcastMessage(kMsgUser + 1);
      }
      --posting;
    });
  }
  OnNewThread([&] {
    Message m;
    // Runs at least 20 rounds and goes on while any poster is active, so that windows keep
    // changing under all the posts.
    for (int round = 0; round < 20 || posting > 0; ++round) {
      for (auto& h : current) {
        // The new window is published before the old one is destroyed, so a slot once filled
        // always names some window, though a poster may still hold the old handle.
        WindowHandle old = h.exchange(MustCreate(cls, "w"));
        if (old != kNoWindow) {
          ASSERT_TRUE(DestroyWindow(old).ok());
        }
      }
      // Bounded, so that the posters cannot keep this thread draining forever.
      for (int i = 0; i < 1000 && PeekMessage(&m); ++i) DispatchMessage(m);
    }
    while (PeekMessage(&m)) DispatchMessage(m);
  });
  for (auto& t : posters) t.join();
  // The last 16 windows were never destroyed by hand; they went with their thread, and their
  // handles must be dead too.
  for (auto& h : current) EXPECT_FALSE(IsWindow(h.load()));
}

}  // namespace
}  // namespace vidane::platform
