// Drives the program's own machinery from tests. Everything here changes
// process-wide, set-once state: call it inside `test::run_in_child`.
#pragma once

#include <string>
#include <string_view>

#include "main.h"
#include "runtime/object.h"
#include "runtime/thread.h"
#include "runtime/unit.h"

namespace test {

// Prepares the process as the program's start does (once) and puts the
// program's unit directory in force.
void prepare_program();

// Loads `unit` (by run-time name) as a load by name does; aborts the child
// with a message if that fails.
rt::Unit& load_program_unit(std::string_view unit);

// The value under `name` in `unit`'s table, borrowed; aborts the child if absent.
rt::Object& unit_value(rt::Unit& unit, std::string_view name);

// The pending error's trace, newest entry first, as "name@step" words ("<module>@11 main@6").
std::string trace_words(const rt::ThreadState& ts);

// Calls a routine with the given positional values.
rt::Ref<rt::Object> call_with(rt::Object& routine, std::initializer_list<rt::Object*> values);

}  // namespace test
