#include "support/program.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/call.h"
#include "runtime/sequence.h"
#include "runtime/table.h"
#include "runtime/text.h"
#include "trace.h"

namespace test {

void prepare_program() {
  app::prepare_process("app_tests");
  rt::set_unit_directory(app::program_units());
}

rt::Unit& load_program_unit(std::string_view unit) {
  rt::ThreadState& ts = rt::main_thread();
  rt::Ref<rt::Object> loaded = rt::load_unit_by_name(ts, rt::intern(unit));
  // An object that is loaded but is no unit ends the process too, as the cast below relies on the
  // kind.
  if (!loaded || !rt::is<rt::Unit>(*loaded)) {
    // The precision bounds each print, since a string_view need not end in a zero byte.
    std::fprintf(stderr, "cannot load unit %.*s: %.*s\n", static_cast<int>(unit.size()), unit.data(),
                 static_cast<int>(rt::pending_message(ts).size()), rt::pending_message(ts).data());
    std::abort();
  }
  // The table of loaded units keeps it alive.
  return rt::as<rt::Unit>(*loaded);
}

rt::Object& unit_value(rt::Unit& unit, std::string_view name) {
  rt::Object* value = rt::find(*unit.table, rt::intern(name));
  if (value == nullptr) {
    std::fprintf(stderr, "no value under %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *value;
}

std::string trace_words(const rt::ThreadState& ts) {
  std::string words;
  for (rt::Object* o = ts.error.trace; o != nullptr; o = rt::as<app::TraceEntry>(*o).link) {
    const auto& entry = rt::as<app::TraceEntry>(*o);
    if (!words.empty()) words += ' ';
    words += entry.frame->descriptor->name->view();
    words += '@';
    words += std::to_string(entry.step);
  }
  return words;
}

// Unlike the lookups, this does not abort on failure: the call's result goes back unchecked.
rt::Ref<rt::Object> call_with(rt::Object& routine, std::initializer_list<rt::Object*> values) {
  // This local keeps the argument sequence alive until the call has returned.
  rt::Ref<rt::Sequence> positional = rt::make_sequence(values);
  return rt::call(rt::main_thread(), routine, *positional);
}

}  // namespace test
