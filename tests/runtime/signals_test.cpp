// The between-pass checks (arrived signals, queued calls, the run lock's hand-over, posted
// asynchronous errors), and how the whole-line write meets signals. The pending work and the run lock
// are process-wide, so every case runs in a child.
#include "runtime/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/process.h"
#include "runtime/thread.h"
#include "support/child.h"
#include "support/error_assert.h"

namespace {

// A queued call that appends its tag to a log and ends as its tag says: "ok", "fail" (no error),
// "raise" (an error), "leave" (ok, but an error left pending).
struct Call {
  std::string tag;
  std::vector<std::string>* log;
};

rt::Status run_call(rt::ThreadState& ts, void* argument) {
  auto& call = *static_cast<Call*>(argument);
  call.log->push_back(call.tag);
  if (call.tag.starts_with("fail")) return rt::Status::failed;
  if (call.tag.starts_with("raise")) return rt::raise_status(ts, rt::errors().runtime, call.tag);
  if (call.tag.starts_with("leave")) rt::raise(ts, rt::errors().runtime, call.tag);
  return rt::Status::ok;
}

void queue(Call& call) { ASSERT_TRUE(rt::queue_call(run_call, &call)); }

TEST(RuntimeSignals, NothingPendingPassesWithoutError) {
  test::expect_passes_in_child([] {
    rt::ThreadState ts;
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::ok);
    EXPECT_TRUE(no_error_pending(ts));
  });
}

TEST(RuntimeSignals, TerminalInterruptBecomesTheInterruptErrorOnce) {
  test::expect_passes_in_child([] {
    rt::install_interrupt_handler();
    ::raise(SIGINT);  // the process lives on: the handler only notes it
    rt::ThreadState ts;
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::failed);
    EXPECT_TRUE(error_pending_with(ts, rt::errors().interrupt, "interrupted"));
    rt::clear_error(ts);
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::ok);
    EXPECT_EQ(rt::handle_signals(ts), rt::Status::ok);
  });
}

TEST(RuntimeSignals, SignalsAreHandledBeforeQueuedCallsWhichRunInOrder) {
  test::expect_passes_in_child([] {
    std::vector<std::string> log;
    Call a{"a", &log}, b{"b", &log};
    queue(a);
    queue(b);
    rt::note_interrupt();
    rt::ThreadState ts;
    // The interrupt stops the handling before any queued call runs.
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::failed);
    EXPECT_TRUE(error_pending_with(ts, rt::errors().interrupt, "interrupted"));
    EXPECT_TRUE(log.empty());
    rt::clear_error(ts);
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::ok);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  });
}

TEST(RuntimeSignals, QueuedCallFailures) {
  struct Case {
    const char* first;
    rt::Status outcome;   // of the check that runs `first`
    const char* message;  // the error it leaves, or null
  };
  const Case cases[] = {
      {"raise first", rt::Status::failed, "raise first"},
      // Returning ok beside a pending error is no success.
      {"leave first", rt::Status::failed, "leave first"},
      // A failure with no error pending does not stop the caller.
      {"fail first", rt::Status::ok, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    test::expect_passes_in_child([&] {
      std::vector<std::string> log;
      Call first{c.first, &log}, behind{"behind", &log};
      queue(first);
      queue(behind);
      rt::ThreadState ts;
      EXPECT_EQ(rt::between_pass_checks(ts), c.outcome);
      if (c.message != nullptr) {
        EXPECT_TRUE(error_pending_with(ts, rt::errors().runtime, c.message));
      } else {
        EXPECT_TRUE(no_error_pending(ts));
      }
      // The handling stopped at the failure; the call behind it runs at the next check.
      EXPECT_EQ(log, std::vector<std::string>{c.first});
      rt::clear_error(ts);
      EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::ok);
      EXPECT_EQ(log, (std::vector<std::string>{c.first, "behind"}));
    });
  }
}

rt::Status requeue_self(rt::ThreadState&, void* argument) {
  int& runs = *static_cast<int*>(argument);
  ++runs;
  return rt::queue_call(requeue_self, argument) ? rt::Status::ok : rt::Status::failed;
}

TEST(RuntimeSignals, CallQueuedByAQueuedCallWaitsForTheNextCheck) {
  test::expect_passes_in_child([] {
    int runs = 0;
    ASSERT_TRUE(rt::queue_call(requeue_self, &runs));
    rt::ThreadState ts;
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::ok);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::ok);
    EXPECT_EQ(runs, 2);
  });
}

TEST(RuntimeSignals, FullQueueRefusesACall) {
  test::expect_passes_in_child([] {
    std::vector<std::string> log;
    std::vector<Call> calls(33, Call{"ok", &log});
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(rt::queue_call(run_call, &calls[i])) << i;
    EXPECT_FALSE(rt::queue_call(run_call, &calls[32]));
    rt::ThreadState ts;
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::ok);
    EXPECT_EQ(log.size(), 32u);
    EXPECT_TRUE(rt::queue_call(run_call, &calls[32]));  // room again
  });
}

TEST(RuntimeSignals, PostedAsyncErrorReplacesTheErrorStateAndIsTakenOnce) {
  test::expect_passes_in_child([] {
    rt::ThreadState ts;
    rt::raise(ts, rt::errors().runtime, "older");
    rt::Ref<rt::Object> older = rt::share(*ts.error.value);
    rt::post_async_error(ts, rt::errors().asynchronous);
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::failed);
    EXPECT_EQ(ts.error.kind, &rt::errors().asynchronous);
    EXPECT_EQ(ts.error.value, nullptr);
    EXPECT_EQ(ts.error.trace, nullptr);
    EXPECT_EQ(ts.posted_async_error, nullptr);
    EXPECT_EQ(older->holds, 1) << "the error state let go of the older error";
    rt::clear_error(ts);
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::ok);
  });
}

TEST(RuntimeSignals, ChecksRunInOrderSignalsThenAsyncError) {
  test::expect_passes_in_child([] {
    rt::ThreadState ts;
    std::vector<std::string> log;
    Call failing{"fail", &log};
    queue(failing);
    rt::post_async_error(ts, rt::errors().asynchronous);
    // A queued call failing with no error pending does not keep the posted error out.
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::failed);
    EXPECT_EQ(ts.error.kind, &rt::errors().asynchronous);
    EXPECT_EQ(log, std::vector<std::string>{"fail"});
    rt::clear_error(ts);

    rt::note_interrupt();
    rt::post_async_error(ts, rt::errors().asynchronous);
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::failed);
    EXPECT_TRUE(error_pending_with(ts, rt::errors().interrupt, "interrupted"));
    rt::clear_error(ts);
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::failed);
    EXPECT_EQ(ts.error.kind, &rt::errors().asynchronous);
  });
}

TEST(RuntimeSignals, RunLockIsHandedToAThreadThatAsksAndTakenBack) {
  test::expect_passes_in_child([] {
    rt::acquire_run_lock();
    std::atomic<bool> other_ran{false};
    std::thread other([&] {
      rt::acquire_run_lock();
      other_ran = true;
      rt::release_run_lock();
    });
    while (!rt::run_lock_asked()) std::this_thread::yield();
    EXPECT_FALSE(other_ran);
    rt::ThreadState ts;
    EXPECT_EQ(rt::between_pass_checks(ts), rt::Status::ok);
    // The check returns only once the other thread has had its turn.
    EXPECT_TRUE(other_ran);
    EXPECT_FALSE(rt::run_lock_asked());
    other.join();
    EXPECT_TRUE(no_error_pending(ts));
  });
}

// --- the whole-line write and signals ---------------------------------------------------------------

std::atomic<int> other_signals{0};
void on_other_signal(int) { ++other_signals; }

void install_other_signal_handler() {
  struct sigaction action = {};
  action.sa_handler = on_other_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // interrupts a blocked write, as the interrupt does
  sigaction(SIGUSR1, &action, nullptr);
}

// An interrupt that was ignored before (a background job) stays ignored, and another handler stays in
// place: the runtime's handler replaces only the default action.
TEST(RuntimeSignals, TheInterruptHandlerReplacesOnlyTheDefaultAction) {
  struct Case {
    const char* name;
    void (*before)(int);
    bool noted;
  };
  const Case cases[] = {
      {"default", SIG_DFL, true}, {"ignored", SIG_IGN, false}, {"another", on_other_signal, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::expect_passes_in_child([&] {
      ::signal(SIGINT, c.before);
      rt::install_interrupt_handler();
      ::raise(SIGINT);
      rt::ThreadState ts;
      EXPECT_EQ(rt::failed(rt::between_pass_checks(ts)), c.noted);
      struct sigaction now;
      ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
      if (!c.noted) {
        EXPECT_EQ(now.sa_handler, c.before);
      }
      EXPECT_EQ(other_signals, c.before == on_other_signal ? 1 : 0);
      rt::clear_error(ts);
    });
  }
}

// True once thread `tid` of this process sleeps (here: blocks in a write).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

void wait_until_blocked(pid_t tid) {
  while (!sleeping(tid)) std::this_thread::yield();
}

void set_non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The two whole-line writers: the runtime's, which raises its failure, and the error report's, which
// only says whether all was written. Each returns true when all was written.
struct Writer {
  const char* name;
  bool raises;
  bool (*write)(rt::ThreadState& ts, int fd, std::string_view bytes);
};
const Writer writers[] = {
    {"runtime's write", true,
     [](rt::ThreadState& ts, int fd, std::string_view bytes) {
       return rt::write_all(ts, fd, bytes) == rt::Status::ok;
     }},
    {"report's write", false,
     [](rt::ThreadState&, int fd, std::string_view bytes) { return rt::write_best_effort(fd, bytes); }},
};

// Whether the full pipe blocks the write or makes it wait for room, an interrupt ends the wait: so the
// terminal's interrupt can always end a run.
TEST(RuntimeSignals, InterruptStopsAWriteThatWaitsOnAFullPipe) {
  for (const Writer& w : writers) {
    for (bool non_blocking : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (non_blocking ? ", non-blocking" : ", blocking"));
      test::expect_passes_in_child([&] {
        ::alarm(10);  // a wait that the interrupt cannot end would last for ever
        rt::install_interrupt_handler();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        test::fill_pipe(fds[1]);
        if (non_blocking) set_non_blocking(fds[1]);
        pid_t writer = gettid();
        pthread_t writer_thread = pthread_self();
        std::atomic<bool> interrupted{false};
        std::thread interrupter([&] {
          wait_until_blocked(writer);
          interrupted = true;
          pthread_kill(writer_thread, SIGINT);
        });
        rt::ThreadState ts;
        EXPECT_FALSE(w.write(ts, fds[1], "a line\n"));
        EXPECT_TRUE(interrupted) << "the write gave up before the interrupt";
        if (w.raises) {
          EXPECT_TRUE(error_pending_with(ts, rt::errors().interrupt, "interrupted"));
          rt::clear_error(ts);
        } else {
          EXPECT_TRUE(no_error_pending(ts));
        }
        interrupter.join();
      });
    }
  }
}

// Another signal, or a stream that would block for a while, neither stops nor garbles a write: all of
// it arrives, in order.
TEST(RuntimeSignals, OtherSignalsAndAStreamThatWouldBlockNeitherStopNorGarbleAWrite) {
  struct Case {
    const char* name;
    bool prefill;        // the interrupted write has written nothing yet
    std::size_t length;  // else a long line: the interrupted write comes back short
    bool non_blocking;   // the write waits for room; no signal comes
  };
  const Case cases[] = {{"interrupted before any byte", true, 7, false},
                        {"short write", false, 1 << 20, false},
                        {"would block", true, 7, true},
                        {"would block after a short write", false, 1 << 20, true}};
  for (const Writer& w : writers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ", " + c.name);
      test::expect_passes_in_child([&] {
        rt::install_interrupt_handler();
        install_other_signal_handler();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string expected = c.prefill ? test::fill_pipe(fds[1]) : "";
        if (c.non_blocking) set_non_blocking(fds[1]);
        std::string line;
        for (std::size_t i = 0; i < c.length; ++i) line += static_cast<char>('a' + i % 26);
        expected += line;
        pid_t writer = gettid();
        pthread_t writer_thread = pthread_self();
        std::string got;
        std::thread reader([&] {
          wait_until_blocked(writer);
          if (!c.non_blocking) {
            pthread_kill(writer_thread, SIGUSR1);
            while (other_signals == 0) std::this_thread::yield();
          }
          got = test::read_to_end(fds[0]);
        });
        rt::ThreadState ts;
        EXPECT_TRUE(w.write(ts, fds[1], line));
        EXPECT_TRUE(no_error_pending(ts));
        close(fds[1]);
        reader.join();
        EXPECT_EQ(other_signals, c.non_blocking ? 0 : 1);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
      });
    }
  }
}

TEST(RuntimeSignals, WriteToAFullDeviceFailsWithTheWriteError) {
  rt::ThreadState ts;
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rt::write_all(ts, fd, "x\n"), rt::Status::failed);
  EXPECT_EQ(ts.error.kind, &rt::errors().write);
  EXPECT_NE(rt::pending_message(ts), "");
  close(fd);
  rt::clear_error(ts);
}

}  // namespace
