// The order of the way out with an error: every routine, set-up and call takes the error out of the
// thread's error state before it gives anything up, and `helper` drops what the write returned before
// it leaves its frame. A value whose release runs code shows the order: the code notes what it saw,
// and, as code that cannot fail outward does, clears any error it finds. Process-wide state: each case
// runs in a child.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "frame.h"
#include "main.h"
#include "runtime/call.h"
#include "runtime/memory.h"
#include "runtime/number.h"
#include "runtime/sequence.h"
#include "runtime/table.h"
#include "runtime/thread.h"
#include "runtime/unit.h"
#include "secret_logic.h"
#include "support/child.h"
#include "support/error_assert.h"
#include "support/program.h"
#include "utils.h"

namespace {

rt::ThreadState& thread() { return rt::main_thread(); }

// --- a value whose release runs code ----------------------------------------------------------------

// What each release saw: "no error in helper", "an error in main", ...
std::vector<std::string> releases;

struct Watcher : rt::Object {
  static const rt::Kind kind;
  rt::Table* bound_in;  // where a call of it takes it away from (its caller's hold is then the last), or null
  rt::Text* name;       // its name there
};

void release_watcher(rt::Object& o) {
  rt::ThreadState& ts = thread();
  app::Frame* frame = app::current_frame(ts);
  std::string seen = rt::error_pending(ts) ? "an error in " : "no error in ";
  seen += frame != nullptr && frame->descriptor != nullptr ? frame->descriptor->name->view() : "no frame";
  releases.push_back(seen);
  rt::clear_error(ts);
  rt::deallocate(&o);
}

// Called, it takes itself away from where it is bound and fails.
rt::Result<> call_watcher(rt::ThreadState& ts, rt::Object& self, rt::Sequence&, rt::Table*) {
  auto& w = static_cast<Watcher&>(self);
  if (w.bound_in != nullptr) (void)rt::take_away(*w.bound_in, *w.name);
  return rt::raise(ts, rt::errors().runtime, "the watcher refuses");
}

rt::Ref<rt::Object> make_watcher(rt::Table* bound_in = nullptr, std::string_view name = {});

// Added to an Integer, it gives a new watcher: so x + 1 of `secret_function` is one, held by the pair alone.
rt::AddResult watcher_add(rt::ThreadState&, rt::Object& left, rt::Object& right) {
  if (!rt::is<Watcher>(left) || !rt::is<rt::Integer>(right)) return rt::declined();
  return make_watcher();
}

const rt::Kind Watcher::kind = {
    .name = "watcher", .release = release_watcher, .add = watcher_add, .call = call_watcher};

rt::Ref<rt::Object> make_watcher(rt::Table* bound_in, std::string_view name) {
  auto* w = static_cast<Watcher*>(rt::allocate(sizeof(Watcher)));
  rt::init_header(*w, Watcher::kind);
  w->bound_in = bound_in;
  w->name = bound_in != nullptr ? &rt::intern(name) : nullptr;
  rt::Ref<rt::Object> made = rt::adopt<rt::Object>(w);
  if (bound_in != nullptr) rt::store(*bound_in, *w->name, *made);
  return made;
}

// --- runs of the program with a watcher in place ----------------------------------------------------

rt::Table& main_unit_table() {
  rt::Object* unit = rt::find(rt::loaded_units(), rt::intern(app::main_unit::runtime_name));
  return *rt::as<rt::Unit>(*unit).table;
}

// Loads utils, then binds a watcher under `secret_function` in unit main's table: `main` calls it at
// step 6, and its call leaves the hold `main` took for the call the last one.
rt::Result<> utils_binding_a_watcher(rt::ThreadState& ts, rt::Unit& unit,
                                     const rt::UnitDirectoryEntry& entry) {
  rt::Result<> r = app::utils::setup(ts, unit, entry);
  (void)make_watcher(&main_unit_table(), "secret_function");
  return r;
}

// The write routine, standing in for the built-in one; `on_write` runs after the write of each line.
rt::Object* real_print = nullptr;
int writes = 0;
void (*on_write)(int write, rt::Ref<rt::Object>& returned) = nullptr;

rt::Result<> print_and_act(rt::ThreadState& ts, rt::Sequence& positional, rt::Table* named) {
  rt::Ref<rt::Object> returned = rt::call(ts, *real_print, positional, named);
  if (returned && on_write != nullptr) on_write(++writes, returned);
  return returned;
}

void replace_print(void (*action)(int, rt::Ref<rt::Object>&)) {
  rt::Text& name = rt::intern("print");
  real_print = rt::find(rt::builtin_table(), name);
  on_write = action;
  rt::store(rt::builtin_table(), name, rt::make_builtin("print", print_and_act));
}

void run_main(rt::UnitSetup utils) {
  rt::UnitDirectoryEntry directory[] = {
      {"<main>", app::main_unit::setup},
      {"secret_logic", app::secret_logic::setup},
      {"utils", utils},
  };
  rt::set_unit_directory(directory);
  (void)rt::load_unit_by_name(thread(), rt::intern(app::main_unit::runtime_name)).drop_value();
}

rt::Result<> fail_beside_a_result(rt::ThreadState& ts, rt::Sequence&, rt::Table*) {
  rt::raise(ts, rt::errors().runtime, "failed, yet returned");
  return make_watcher();
}

struct Case {
  const char* name;
  void (*run)();      // in a prepared process
  const char* error;  // "kind: message", or "none"
  const char* trace;
  std::vector<std::string> releases;
  const char* out = "";
};

TEST(ErrorExitOrder, TheErrorIsTakenBeforeAnythingIsGivenUp) {
  const Case cases[] = {
      {"secret_function gives up the cursor, and x + 1 with it, after taking the interrupt",
       [] {
         test::prepare_program();
         rt::Object& fn = test::unit_value(test::load_program_unit("secret_logic"), "secret_function");
         rt::Ref<rt::Object> x = make_watcher();
         ::raise(SIGINT);  // taken at the first between-pass check
         (void)test::call_with(fn, {x.get()});
       },
       "interrupt: interrupted",
       "secret_function@4",
       {"no error in secret_function"}},
      {"main gives up its hold on the routine it called after taking the error",
       [] {
         test::prepare_program();
         run_main(utils_binding_a_watcher);
       },
       "runtime error: the watcher refuses",
       "<module>@11 main@6",
       {"no error in main"},
       "Start app\n"},
      {"helper gives up the write routine after taking the error",
       [] {
         test::prepare_program();
         // After the second line the write routine is a watcher that only helper's hold keeps once called.
         replace_print([](int write, rt::Ref<rt::Object>&) {
           if (write == 2) (void)make_watcher(&rt::builtin_table(), "print");
         });
         run_main(app::utils::setup);
       },
       "runtime error: the watcher refuses",
       "<module>@11 main@8 helper@3",
       {"no error in helper"},
       "Start app\nResult: 7\n"},
      {"helper drops what the write returned before it leaves its frame",
       [] {
         test::prepare_program();
         replace_print([](int write, rt::Ref<rt::Object>& returned) {
           if (write == 3) returned = make_watcher();
         });
         run_main(app::utils::setup);
       },
       "none",
       "",
       {"no error in helper"},
       "Start app\nResult: 7\nHEHEHEH\n"},
      {"a call gives up a result returned beside an error after taking the error",
       [] {
         test::prepare_program();
         rt::Ref<rt::Sequence> none = rt::make_sequence(0);
         (void)rt::call(thread(), rt::make_builtin("both", fail_beside_a_result), *none).drop_value();
       },
       "runtime error: failed, yet returned",
       "",
       {"no error in no frame"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildResult r = test::expect_passes_in_child([&] {
      c.run();
      EXPECT_EQ(rt::error_pending(thread()) ? test::describe_pending_error(thread()) : "none", c.error);
      EXPECT_EQ(test::trace_words(thread()), c.trace);
      EXPECT_EQ(releases, c.releases);
    });
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
