// The record phase of the unit set-ups, the build marker, and the hold on the
// bootstrap unit.
//
// Entries marked "always" are stored on every run of a record phase; the
// built-in table entry only when the unit table has none. Values made for the
// record are handed over to the unit table; shared values are stored with a
// hold of the table's own.
#include "unit_record.h"

#include <cstring>

#include "file_path.h"
#include "frame.h"
#include "main.h"
#include "names.h"
#include "runtime/call.h"
#include "runtime/loading.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/sequence.h"
#include "runtime/table.h"
#include "trace.h"

namespace app {
namespace {

BuildMarker* marker = nullptr;
rt::Held<rt::Unit> bootstrap = nullptr;  // from process start on; null if it was not there

void release_never(rt::Object&) { assert(false && "immortal value released"); }

// How this executable was compiled, as far as the compiler tells it.
constexpr std::string_view build_modes() {
#if defined(NDEBUG) && defined(__SANITIZE_ADDRESS__)
  return "optimised sanitised";
#elif defined(NDEBUG)
  return "optimised";
#elif defined(__SANITIZE_ADDRESS__)
  return "checked sanitised";
#else
  return "checked";
#endif
}

// The text of a field, made on its first read.
rt::Text& field_text(rt::Text*& slot, std::string_view bytes) {
  if (slot == nullptr) slot = &rt::make_permanent_text(bytes);
  return *slot;
}

rt::Result<> get_marker_field(rt::ThreadState& ts, rt::Object& self, rt::Text& name) {
  auto& m = static_cast<BuildMarker&>(self);
  rt::Text& field = rt::intern(name);
  rt::Object* value = nullptr;
  if (&field == &rt::name<"build_tool">()) {
    value = &field_text(m.build_tool, "g++ " __VERSION__);
  } else if (&field == &rt::name<"directory">()) {
    value = &executable_directory();
  } else if (&field == &rt::name<"modes">()) {
    value = &field_text(m.modes, build_modes());
  } else if (&field == &rt::name<"main_unit">()) {
    value = &rt::intern(main_unit::runtime_name);
  } else if (&field == &rt::name<"started_as">()) {
    value = &field_text(m.started_as, m.program_name);
  } else {
    rt::TextBuilder message;
    message.append("the build marker has no field ");
    message.append_quoted(name.view());
    return rt::raise(ts, rt::errors().missing_field, message.view());
  }
  return rt::share(*value);
}

void store_nothing(rt::Table& table, rt::Text& key) { rt::store(table, key, rt::nothing()); }

void store_if_missing(rt::Table& table, rt::Text& key, rt::Object& value) {
  if (rt::find(table, key) == nullptr) rt::store(table, key, value);
}

// No description could be made: the pending error is reported, then the
// process ends through the abort signal, with no exit steps.
[[noreturn]] void description_failed(rt::ThreadState& ts) {
  write_error_report(ts);
  rt::abort_process();
}

// The maker is fetched by name on every call and let go of right after it.
// A missing maker is treated as one that returned nothing.
rt::Ref<rt::Object> make_description(rt::ThreadState& ts, rt::Unit& unit) {
  rt::Text& maker_name = rt::description_maker_name();
  rt::Object* found = bootstrap == nullptr ? nullptr : rt::find(*bootstrap->table, maker_name);
  if (found == nullptr) {
    rt::put_error_back(ts, make_name_error(ts, maker_name));
    description_failed(ts);
  }
  rt::Ref<rt::Object> maker = rt::share(*found);
  rt::Ref<rt::Sequence> values = rt::make_sequence({&unit});
  rt::Ref<rt::Object> description = rt::call(ts, *maker, *values);
  maker.reset();
  if (!description) description_failed(ts);
  return description;
}

// Reads the description back by the plain lookup and sets one field on it,
// holding it for the length of the set.
rt::Status set_description_field(rt::ThreadState& ts, rt::Table& table, rt::Text& field, rt::Object& value) {
  rt::Text& key = *rt::unit_keys().description;
  rt::Object* found = plain_lookup(table, key);
  if (found == nullptr) {
    rt::put_error_back(ts, make_name_error(ts, key));
    return rt::Status::failed;
  }
  rt::Ref<rt::Object> description = rt::share(*found);
  return set_field(ts, *description, field, value);
}

// The error exit at step 1 for a failure before the set-up's frame exists:
// the frame is taken for the trace entry alone.
rt::Status leave_before_frame(rt::ThreadState& ts, rt::Unit& unit, const UnitOnceState& once,
                              rt::ErrorState held) {
  rt::Ref<Frame> frame = make_setup_frame(*once.setup_descriptor, unit);
  enter_frame(ts, *frame);
  rt::put_error_back(ts, held);
  (void)setup_error_exit(ts, *frame, 1);
  return rt::Status::failed;
}

}  // namespace

const rt::Kind BuildMarker::kind = {
    .name = "build marker", .release = release_never, .get_field = get_marker_field};

void make_build_marker(std::string_view program_name) {
  if (marker != nullptr) return;
  auto* m = static_cast<BuildMarker*>(rt::allocate_permanent(sizeof(BuildMarker)));
  rt::init_header(*m, BuildMarker::kind, rt::immortal_holds);
  m->program_name = program_name;
  m->build_tool = nullptr;
  m->modes = nullptr;
  m->started_as = nullptr;
  marker = m;
}

BuildMarker& build_marker() {
  assert(marker != nullptr);
  return *marker;
}

void hold_bootstrap_unit() {
  if (bootstrap != nullptr) return;
  rt::Object* found = rt::find(rt::loaded_units(), rt::bootstrap_unit_name());
  if (found == nullptr || !rt::is<rt::Unit>(*found)) return;
  rt::take_hold(*found);
  bootstrap = &rt::as<rt::Unit>(*found);
}

rt::Ref<rt::Text> package_name_of(std::string_view runtime_name) {
  // The C library's search reads a word at a time; most names hold no dot.
  const void* dot = runtime_name.empty() ? nullptr : ::memrchr(runtime_name.data(), '.', runtime_name.size());
  if (dot == nullptr) return nullptr;
  return rt::make_text(
      std::string_view(runtime_name.data(), static_cast<const char*>(dot) - runtime_name.data()));
}

namespace {

// Out of line, so that a set that succeeds costs no frame for the message.
[[gnu::noinline]] rt::Status refuse_field(rt::ThreadState& ts, const rt::Kind& kind, rt::Text& name) {
  rt::TextBuilder message;
  message.append_quoted(kind.name);
  message.append(kind.get_field != nullptr ? " object has only read-only attributes (assign to "
                                           : " object has no attributes (assign to ");
  message.append(name.view());
  message.append(')');
  return rt::raise_status(ts, rt::errors().type, message.view());
}

}  // namespace

rt::Status set_field(rt::ThreadState& ts, rt::Object& object, rt::Text& name, rt::Object& value) {
  const rt::Kind& kind = *object.kind;
  if (kind.set_field == nullptr) [[unlikely]]
    return refuse_field(ts, kind, name);
  // A setter that reports success but leaves an error pending has failed:
  // the error must not surface later, at a step that did nothing wrong.
  if (failed(kind.set_field(ts, object, name, value)) || rt::error_pending(ts)) [[unlikely]]
    return rt::Status::failed;
  return rt::Status::ok;
}

void record_main_unit(rt::Unit& unit, const rt::UnitDirectoryEntry& entry, rt::Text& file_path) {
  const rt::UnitKeys& keys = rt::unit_keys();
  rt::Table& table = *unit.table;
  rt::store(table, *keys.build, build_marker());
  store_nothing(table, *keys.package);
  store_if_missing(table, *keys.builtins, rt::builtin_unit());
  rt::store_handing_over(table, *keys.loader, rt::make_loader(entry));
  store_nothing(table, *keys.description);
  store_nothing(table, *keys.doc);
  rt::store(table, *keys.file, file_path);
  store_nothing(table, *keys.cached);
  rt::store_handing_over(table, *keys.annotations, rt::make_table());
}

rt::Status record_unit(rt::ThreadState& ts, rt::Unit& unit, const rt::UnitDirectoryEntry& entry,
                       const UnitOnceState& once, rt::Text& origin_key, rt::Text& location_key) {
  const rt::UnitKeys& keys = rt::unit_keys();
  rt::Table& table = *unit.table;
  rt::store(table, *keys.build, build_marker());

  // The package name comes from the run-time name, read from this table alone.
  rt::Object* name = rt::find(table, *keys.name);
  if (name == nullptr) return leave_before_frame(ts, unit, once, make_name_error(ts, *keys.name));
  if (!rt::is<rt::Text>(*name)) {
    return leave_before_frame(
        ts, unit, once, make_held_error(ts, rt::errors().type, "a unit's run-time name must be a text"));
  }
  if (rt::Ref<rt::Text> package = package_name_of(rt::as<rt::Text>(*name).view())) {
    rt::store_handing_over(table, *keys.package, std::move(package));
  }

  store_if_missing(table, *keys.builtins, rt::builtin_table());
  rt::store_handing_over(table, *keys.loader, rt::make_loader(entry));
  {
    rt::Ref<rt::Object> description = make_description(ts, unit);
    // What setting the initialising field gives is not looked at, and an
    // error it leaves may not fail the set-up.
    if (failed(set_field(ts, *description, *keys.initialising, rt::true_value()))) rt::clear_error(ts);
    rt::store_handing_over(table, *keys.description, std::move(description));
  }
  store_nothing(table, *keys.doc);
  rt::store(table, *keys.file, *once.file_path);

  // Only the two location fields are set inside the set-up's own frame.
  {
    rt::Ref<Frame> frame = make_setup_frame(*once.setup_descriptor, unit);
    enter_frame(ts, *frame);
    if (failed(set_description_field(ts, table, origin_key, *once.file_path)) ||
        failed(set_description_field(ts, table, location_key, rt::true_value()))) {
      (void)setup_error_exit(ts, *frame, 1);
      return rt::Status::failed;
    }
    leave_frame(ts);
  }
  store_nothing(table, *keys.cached);
  return rt::Status::ok;
}

}  // namespace app
