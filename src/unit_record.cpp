#include "unit_record.h"

#include "file_path.h"
#include "names.h"
#include "runtime/call.h"
#include "runtime/loading.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/sequence.h"
#include "runtime/table.h"
#include "runtime/thread.h"
#include "trace.h"

namespace app {
namespace {

BuildMarker* marker = nullptr;
rt::Unit* bootstrap = nullptr;  // held from process start on

void release_never(rt::Object&) { assert(false && "immortal value released"); }

rt::Object* get_marker_field(rt::ThreadState& ts, rt::Object& self, rt::Text& name) {
  rt::Object* value = rt::find(*static_cast<BuildMarker&>(self).fields, name);
  if (value == nullptr) {
    rt::TextBuilder message;
    message.append("the build marker has no field ");
    message.append_quoted(name.view());
    return rt::raise(ts, rt::errors().missing_field, message.view());
  }
  rt::take_hold(*value);
  return value;
}

#ifndef APP_BUILD_MODES
#define APP_BUILD_MODES "standalone"
#endif

void store_nothing(rt::Table& table, rt::Text& key) { rt::store(table, key, rt::nothing()); }

void store_if_missing(rt::Table& table, rt::Text& key, rt::Object& value) {
  if (rt::find(table, key) == nullptr) rt::store(table, key, value);
}

// The description maker returned nothing (or there is none): the pending
// error is reported and the process aborts.
[[noreturn]] void description_failed(rt::ThreadState& ts) {
  write_error_report(ts);
  rt::abort_process();
}

rt::Ref<rt::Object> make_description(rt::ThreadState& ts, rt::Unit& unit) {
  rt::Object* found = rt::find(*bootstrap->table, rt::description_maker_name());
  if (found == nullptr) description_failed(ts);
  rt::Ref<rt::Object> maker = rt::share(*found);
  rt::Ref<rt::Sequence> values = rt::make_sequence({&unit});
  rt::Ref<rt::Object> description = rt::call(ts, *maker, *values);
  if (!description) description_failed(ts);
  return description;
}

// Reads the description back and sets one field on it, inside the set-up's
// frame; a failure leaves through the set-up's error exit at step 1.
rt::Status set_description_field(rt::ThreadState& ts, rt::Unit& unit, Frame& frame, rt::Text& key,
                                 rt::Object& value) {
  rt::Text& description_key = *rt::unit_keys().description;
  rt::Object* description = plain_lookup(*unit.table, description_key);
  if (description == nullptr) {
    rt::ErrorState held = make_name_error(ts, description_key);
    rt::put_error_back(ts, held);
    return setup_error_exit(ts, frame, 1), rt::Status::failed;
  }
  if (failed(set_field(ts, *description, key, value))) return setup_error_exit(ts, frame, 1), rt::Status::failed;
  return rt::Status::ok;
}

}  // namespace

const rt::Kind BuildMarker::kind = {.name = "build marker", .base = nullptr, .release = release_never,
                                    .add = nullptr, .add_in_place = nullptr, .next = nullptr,
                                    .write_text = nullptr, .get_field = get_marker_field, .set_field = nullptr,
                                    .call = nullptr};

void make_build_marker(std::string_view program_name) {
  if (marker != nullptr) return;
  auto* m = static_cast<BuildMarker*>(rt::allocate_permanent(sizeof(BuildMarker)));
  rt::init_header(*m, BuildMarker::kind, rt::immortal_holds);
  m->fields = rt::make_table().leak();
  rt::store(*m->fields, rt::intern("build_tool"), rt::make_permanent_text("g++ " __VERSION__));
  rt::store(*m->fields, rt::intern("directory"), executable_directory());
  rt::store(*m->fields, rt::intern("modes"), rt::make_permanent_text(APP_BUILD_MODES));
  rt::store(*m->fields, rt::intern("main_unit"), rt::intern("<main>"));
  rt::store(*m->fields, rt::intern("started_as"), rt::make_permanent_text(program_name));
  marker = m;
}

BuildMarker& build_marker() {
  assert(marker != nullptr);
  return *marker;
}

void hold_bootstrap_unit() {
  if (bootstrap != nullptr) return;
  rt::Object* found = rt::find(rt::loaded_units(), rt::bootstrap_unit_name());
  assert(found != nullptr && rt::is<rt::Unit>(*found));
  rt::take_hold(*found);
  bootstrap = &rt::as<rt::Unit>(*found);
}

rt::Ref<rt::Text> package_name_of(std::string_view runtime_name) {
  std::size_t dot = runtime_name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  return rt::make_text(runtime_name.substr(0, dot));
}

rt::Status set_field(rt::ThreadState& ts, rt::Object& object, rt::Text& name, rt::Object& value) {
  const rt::Kind& kind = *object.kind;
  if (kind.set_field != nullptr) return kind.set_field(ts, object, name, value);
  rt::TextBuilder message;
  message.append_quoted(kind.name);
  message.append(kind.get_field != nullptr ? " object has only read-only attributes (assign to "
                                           : " object has no attributes (assign to ");
  message.append(name.view());
  message.append(')');
  return rt::raise_status(ts, rt::errors().type, message.view());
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
  if (name == nullptr) {
    rt::ErrorState held = make_name_error(ts, *keys.name);
    rt::put_error_back(ts, held);
    return rt::Status::failed;
  }
  if (!rt::is<rt::Text>(*name)) return rt::raise_status(ts, rt::errors().type, "a unit's run-time name must be a text");
  if (rt::Ref<rt::Text> package = package_name_of(rt::as<rt::Text>(*name).view())) {
    rt::store_handing_over(table, *keys.package, std::move(package));
  }
  store_if_missing(table, *keys.builtins, rt::builtin_table());
  rt::store_handing_over(table, *keys.loader, rt::make_loader(entry));
  {
    rt::Ref<rt::Object> description = make_description(ts, unit);
    // What setting the initialising field gives is not looked at, and
    // nothing it leaves pending may fail the set-up.
    (void)set_field(ts, *description, *keys.initialising, rt::true_value());
    rt::clear_error(ts);
    rt::store_handing_over(table, *keys.description, std::move(description));
  }
  store_nothing(table, *keys.doc);
  rt::store(table, *keys.file, *once.file_path);
  {
    rt::Ref<Frame> frame = make_setup_frame(*once.setup_descriptor, unit);
    enter_frame(ts, *frame);
    if (failed(set_description_field(ts, unit, *frame, origin_key, *once.file_path))) return rt::Status::failed;
    if (failed(set_description_field(ts, unit, *frame, location_key, rt::true_value()))) return rt::Status::failed;
    leave_frame(ts);
  }
  store_nothing(table, *keys.cached);
  return rt::Status::ok;
}

}  // namespace app
