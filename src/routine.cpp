// Routine descriptors, the guard body, routine objects with their binding,
// and the once-only preparation of a unit set-up.
//
// Invariant: a unit's descriptors mark is set only once its file path and both
// descriptors exist, so a set-up that finds it set uses them as they are.
#include "routine.h"

#include "constants.h"
#include "file_path.h"
#include "runtime/call.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/thread.h"
#include "trace.h"

namespace app {
namespace {

// Null until the first `make_descriptor` call fills it, then unchanged; each descriptor stores
// this same pointer.
rt::Object* guard = nullptr;

// Release hook of the descriptor kind. Descriptors start with `immortal_holds` and sit in
// permanent memory, so arriving here means some code gave up holds it never took.
void release_never(rt::Object&) { assert(false && "immortal value released"); }

// The guard body is never run by the units' code: a routine's work is its own
// body. Anything that runs it anyway fails.
rt::Result<> run_guard(rt::ThreadState& ts, rt::Sequence&, rt::Table*) {
  return rt::raise(ts, rt::errors().runtime, "a routine descriptor's guard body was run");
}

// Gives back exactly the holds `make_routine` took or was handed. `defaults` needs no null test
// because absent defaults are stored as the held nothing value. The descriptor, unit and captured
// values are left alone, since the object has no hold on them. The memory goes last, after its
// fields have been read.
void release_routine(rt::Object& o) {
  auto& r = static_cast<RoutineObject&>(o);
  rt::give_up_hold(*r.name);
  rt::give_up_hold(*r.qualified_name);
  rt::give_up_hold(*r.defaults);
  rt::give_up_hold_if_any(r.keyword_defaults);
  rt::give_up_hold_if_any(r.annotations);
  rt::give_up_hold_if_any(r.documentation);
  rt::deallocate(&r);
}

void write_routine(rt::Object& o, rt::TextBuilder& out) {
  out.append("<routine ");
  out.append(static_cast<RoutineObject&>(o).qualified_name->view());
  out.append('>');
}

// "<qualified name>() " and the rest of the message.
rt::Result<> binding_error(rt::ThreadState& ts, const RoutineObject& r, std::string_view what) {
  rt::TextBuilder message;
  message.append(r.qualified_name->view());
  message.append("() ");
  message.append(what);
  return rt::raise(ts, rt::errors().type, message.view());
}

rt::Result<> count_error(rt::ThreadState& ts, const RoutineObject& r, std::int64_t given) {
  rt::TextBuilder what;
  what.append("expects ");
  what.append_decimal(r.positional_count);
  what.append(r.positional_count == 1 ? " value by position, was called with "
                                      : " values by position, was called with ");
  what.append_decimal(given);
  return binding_error(ts, r, what.view());
}

rt::Result<> call_routine(rt::ThreadState& ts, rt::Object& self, rt::Sequence& positional, rt::Table* named) {
  auto& r = static_cast<RoutineObject&>(self);
  bool by_name = named != nullptr && named->used > 0;
  if (r.simple_binding && !by_name && positional.size == r.positional_count) {
    return r.body(ts, r, positional.items);
  }
  if (by_name) return binding_error(ts, r, "takes its values by position only, none by name");
  if (!r.simple_binding) {
    return binding_error(ts, r, "needs defaults or collected values, which calls cannot bind");
  }
  return count_error(ts, r, positional.size);
}

// An empty sequence passes. The elements are checked too, because the names are later used as
// texts.
bool is_sequence_of_names(rt::Object& o) {
  if (!rt::is<rt::Sequence>(o)) return false;
  auto& s = rt::as<rt::Sequence>(o);
  for (std::int64_t i = 0; i < s.size; ++i) {
    if (!rt::is<rt::Text>(*s.items[i])) return false;
  }
  return true;
}

// Call it only once `is_sequence_of_names` has accepted a value that is neither null nor the
// nothing value. The result is borrowed; `make_descriptor` takes the hold.
rt::Sequence* names_or_empty(rt::Object* names) {
  if (names == nullptr || names == &rt::nothing()) return shared_constants().empty_sequence;
  return &rt::as<rt::Sequence>(*names);
}

// Makes a descriptor, or reports the error and aborts: the set-up that asks
// never sees a failure.
RoutineDescriptor* descriptor_or_abort(rt::ThreadState& ts, rt::Result<RoutineDescriptor> d) {
  if (!d) {
    write_error_report(ts);
    rt::abort_process();
  }
  return d.peek();  // immortal: its hold is never given back
}

}  // namespace

const rt::Kind RoutineDescriptor::kind = {.name = "routine descriptor", .release = release_never};

const rt::Kind RoutineObject::kind = {
    .name = "routine", .release = release_routine, .write_text = write_routine, .call = call_routine};

rt::Object* guard_body() { return guard; }

rt::Result<RoutineDescriptor> make_descriptor(rt::ThreadState& ts, rt::Object& file_path,
                                              std::int32_t first_step, std::int32_t flags, rt::Text& name,
                                              rt::Text& qualified_name, rt::Object* local_names,
                                              rt::Object* free_names, std::int32_t parameter_count,
                                              std::int32_t keyword_only_count,
                                              std::int32_t positional_only_count) {
  if (guard == nullptr) guard = &rt::make_builtin("guard body", run_guard);
  // The process start prepares them; a maker used earlier gets them here.
  prepare_shared_constants();
  bool path_ok = &file_path == &rt::nothing() || rt::is<rt::Text>(file_path);
  bool locals_ok =
      local_names == nullptr || local_names == &rt::nothing() || is_sequence_of_names(*local_names);
  bool free_ok = free_names == nullptr || free_names == &rt::nothing() || is_sequence_of_names(*free_names);
  if (!path_ok || !locals_ok || !free_ok) {
    return rt::raise(ts, rt::errors().type, "a routine descriptor needs a text path and sequences of names");
  }
  rt::Sequence* locals = names_or_empty(local_names);
  std::int64_t parameters = std::int64_t{parameter_count} + keyword_only_count;
  if (parameter_count < 0 || keyword_only_count < 0 || positional_only_count < 0 ||
      positional_only_count > parameter_count || parameters > locals->size) {
    return rt::raise(ts, rt::errors().type, "a routine descriptor's counts do not fit its local names");
  }
  // A descriptor is never released, so the holds it takes here are never
  // given back: what it names lives as long as it does.
  auto* d = static_cast<RoutineDescriptor*>(rt::allocate_permanent(sizeof(RoutineDescriptor)));
  rt::init_header(*d, RoutineDescriptor::kind, rt::immortal_holds);
  d->file_path = rt::is<rt::Text>(file_path) ? &rt::as<rt::Text>(file_path) : shared_constants().empty_text;
  rt::take_hold(*d->file_path);
  d->first_step = first_step;
  d->flags = flags;
  d->name = &name;
  rt::take_hold(name);
  d->qualified_name = &qualified_name;
  rt::take_hold(qualified_name);
  d->local_names = locals;
  rt::take_hold(*locals);
  d->free_names = names_or_empty(free_names);
  rt::take_hold(*d->free_names);
  d->parameter_count = parameter_count;
  d->keyword_only_count = keyword_only_count;
  d->positional_only_count = positional_only_count;
  d->local_count = static_cast<std::int32_t>(locals->size);
  d->cell_names = shared_constants().empty_sequence;
  d->guard_body = guard;
  return rt::Result<RoutineDescriptor>::handing_over(d);
}

rt::Ref<RoutineObject> make_routine(RoutineBody body, rt::Text& name, rt::Text* qualified_name,
                                    const RoutineDescriptor& descriptor, rt::Ref<rt::Object> defaults,
                                    rt::Ref<rt::Table> keyword_defaults, rt::Ref<rt::Table> annotations,
                                    rt::Unit& unit, rt::Text* documentation, rt::Object* const* captured,
                                    std::int64_t captured_count) {
  auto* r = static_cast<RoutineObject*>(rt::allocate(sizeof(RoutineObject)));
  rt::init_header(*r, RoutineObject::kind);
  r->body = body;
  r->name = &name;
  rt::take_hold(name);
  r->qualified_name = qualified_name != nullptr ? qualified_name : &name;
  rt::take_hold(*r->qualified_name);
  r->descriptor = &descriptor;
  r->defaults = defaults ? defaults.leak() : (rt::take_hold(rt::nothing()), &rt::nothing());
  r->keyword_defaults = keyword_defaults.leak();
  r->annotations = annotations.leak();
  r->unit = &unit;
  r->documentation = documentation;
  if (documentation != nullptr) rt::take_hold(*documentation);
  r->captured = captured;
  r->captured_count = captured_count;
  r->positional_count = descriptor.parameter_count;
  r->keyword_only_count = descriptor.keyword_only_count;
  r->positional_only_count = descriptor.positional_only_count;
  r->default_count = rt::is<rt::Sequence>(*r->defaults)
                         ? static_cast<std::int32_t>(rt::as<rt::Sequence>(*r->defaults).size)
                         : 0;
  r->collects_extra = (descriptor.flags & (extra_positional | extra_named)) != 0;
  r->parameter_names = std::span<rt::Object* const>(
      descriptor.local_names->items.data(),
      static_cast<std::size_t>(descriptor.parameter_count + descriptor.keyword_only_count));
  // Simple binding: values by position only, all given, nothing collected.
  // Captured values play no part: the body reads them from the object.
  r->simple_binding = !r->collects_extra && r->keyword_only_count == 0 && r->default_count == 0 &&
                      r->keyword_defaults == nullptr;
  return rt::adopt(r);
}

void prepare_constants_once(rt::ThreadState&, UnitOnceState& state, const UnitPreparation& unit) {
  if (state.constants_mark) return;
  prepare_unit_constants(*unit.constants, unit.table);
  state.constants_mark = true;
}

void prepare_unit_once(rt::ThreadState& ts, UnitOnceState& state, const UnitPreparation& unit) {
  if (state.descriptors_mark) return;
  prepare_constants_once(ts, state, unit);
  auto constant = [&](int i) -> rt::Object& { return *unit.table[static_cast<std::size_t>(i)]; };
  rt::Text& file_name = rt::as<rt::Text>(constant(unit.file_name));
  state.file_path = make_file_path(executable_directory().view(), file_name.view()).leak();
  rt::Text& setup_name = rt::as<rt::Text>(constant(unit.setup_name));
  state.setup_descriptor = descriptor_or_abort(
      ts, make_descriptor(ts, *state.file_path, 1, 0, setup_name, setup_name, nullptr, nullptr, 0, 0, 0));
  rt::Text& routine_name = rt::as<rt::Text>(constant(unit.routine_name));
  rt::Object* local_names = unit.local_names >= 0 ? &constant(unit.local_names) : nullptr;
  state.routine_descriptor = descriptor_or_abort(
      ts, make_descriptor(ts, *state.file_path, unit.routine_first_step, fixed_slots | fresh_locals,
                          routine_name, routine_name, local_names, nullptr, unit.parameter_count, 0, 0));
  state.descriptors_mark = true;
}

// Each run makes a new routine object over the same descriptor. With no qualified name given, the
// plain name serves as both. The routine keeps `unit` without a hold, so the unit must outlive it.
void define_routine(rt::Unit& unit, RoutineBody body, rt::Text& name, const RoutineDescriptor& descriptor) {
  rt::Ref<RoutineObject> routine =
      make_routine(body, name, nullptr, descriptor, nullptr, nullptr, nullptr, unit, nullptr, nullptr, 0);
  // Hands the only hold to the table, so nothing is left to give up here.
  rt::store_handing_over(*unit.table, name, std::move(routine));
}

}  // namespace app
