// The constant store and the unit constants: the store's test over every byte that decides a value
// handed out, the checks a store handed in through the seam must pass, what a corrupted store does to a
// run, the three tables and the shared constants as data, and the once-only marks as the process start
// leaves them.
//
// Whatever prepares constants changes process-wide state, so those tests run in a child; a GoogleTest
// failure inside the child shows on its output and ends it with status 1.
#include "constants.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "main.h"
#include "routine.h"
#include "runtime/number.h"
#include "runtime/sequence.h"
#include "runtime/text.h"
#include "runtime/unit.h"
#include "secret_logic.h"
#include "support/child.h"
#include "support/constant_store.h"
#include "support/program.h"
#include "utils.h"

namespace {

constexpr std::string_view corruption_line = "Error, corrupted constants object\n";

// The bytes of `o` that decide the value it stands for: every one of them is under the store's test.
std::vector<std::pair<unsigned char*, std::size_t>> deciding_bytes(rt::Object& o) {
  auto field = [](auto& f) { return std::pair{reinterpret_cast<unsigned char*>(&f), sizeof f}; };
  std::vector<std::pair<unsigned char*, std::size_t>> parts = {field(o.kind)};
  if (rt::is<rt::Text>(o)) {
    auto& t = rt::as<rt::Text>(o);
    parts.insert(parts.end(),
                 {field(t.length),
                  field(t.hash_value),
                  field(t.interned),
                  {reinterpret_cast<unsigned char*>(t.bytes.data()), static_cast<std::size_t>(t.length)}});
  } else if (rt::is<rt::Integer>(o)) {
    auto& i = rt::as<rt::Integer>(o);
    parts.insert(parts.end(), {field(i.size),
                               field(i.capacity),
                               {reinterpret_cast<unsigned char*>(i.limbs.data()),
                                sizeof(std::uint64_t) * (i.size < 0 ? -i.size : i.size)}});
  } else {
    parts.push_back(field(rt::as<rt::Sequence>(o).size));
  }
  return parts;
}

TEST(RoutinesConstantsStore, EveryByteThatDecidesAValueHandedOutIsUnderTheTest) {
  test::expect_passes_in_child([] {
    ASSERT_TRUE(app::constant_store_is_sound());
    const app::ConstantStore& program = app::program_constant_store();
    for (std::size_t k = 0; k < program.objects.size(); ++k) {
      for (auto [bytes, size] : deciding_bytes(*program.objects[k])) {
        for (std::size_t i = 0; i < size; ++i) {
          for (unsigned char flip : {0x01, 0x80}) {
            bytes[i] ^= flip;
            EXPECT_FALSE(app::constant_store_is_sound())
                << "object " << k << ", byte " << i << " ^ " << +flip;
            bytes[i] ^= flip;
          }
        }
      }
    }
    EXPECT_TRUE(app::constant_store_is_sound()) << "every byte put back";
  });
}

// The codes and the tables decide values handed out as much as the objects do. The program's lie in
// read-only memory, so their bytes are changed in a copy: codes and table names of their own, each name
// in a block of exactly its size, so that a read past one shows under the sanitizers. Both digests are on
// trial: the loops' and the one the layout unrolls for the program's store.
TEST(RoutinesConstantsStore, EveryByteOfTheCodesAndTablesIsUnderTheTest) {
  const app::ConstantStore& program = app::program_constant_store();
  ASSERT_NE(program.laid_out, nullptr);
  std::vector<std::uint8_t> codes(program.codes.begin(), program.codes.end());
  std::vector<app::ConstantTable> tables(program.tables.begin(), program.tables.end());
  std::vector<std::unique_ptr<char[]>> names;
  for (app::ConstantTable& t : tables) {
    names.push_back(std::make_unique<char[]>(t.name.size()));
    std::memcpy(names.back().get(), t.name.data(), t.name.size());
    t.name = {names.back().get(), t.name.size()};
  }
  app::ConstantStore copy = program;
  copy.codes = codes;
  copy.tables = tables;
  auto loops = [&](bool& ok) {
    std::uint64_t d = 0;
    ok = app::compute_store_digest(copy, d);
    return d;
  };
  bool ok = false;
  ASSERT_EQ(loops(ok), program.digest);
  ASSERT_TRUE(ok);
  ASSERT_EQ(program.laid_out->digest(copy), program.digest);

  auto expect_caught = [&](unsigned char* bytes, std::size_t size, const std::string& what, bool by_loops) {
    for (std::size_t i = 0; i < size; ++i) {
      for (unsigned char flip : {0x01, 0x80}) {
        bytes[i] ^= flip;
        EXPECT_NE(program.laid_out->digest(copy), program.digest) << what << ", byte " << i << " ^ " << +flip;
        if (by_loops) {
          EXPECT_NE(loops(ok), program.digest) << what << ", byte " << i << " ^ " << +flip;
        }
        bytes[i] ^= flip;
      }
    }
  };
  auto bytes_of = [](auto& field) { return reinterpret_cast<unsigned char*>(&field); };
  expect_caught(codes.data(), codes.size(), "the codes", true);
  expect_caught(bytes_of(copy.item_count), sizeof copy.item_count, "the item count", true);
  for (std::size_t u = 0; u < tables.size(); ++u) {
    std::string what = "table " + std::string(program.tables[u].name);
    app::ConstantTable& t = tables[u];
    expect_caught(bytes_of(t.first), sizeof t.first, what + ", its place", true);
    expect_caught(bytes_of(t.count), sizeof t.count, what + ", its size", true);
    expect_caught(reinterpret_cast<unsigned char*>(names[u].get()), t.name.size(), what + ", its name", true);
    // The loops read as many bytes of the name as it says it has, and so past its block when it says
    // more; the layout's code reads the size it laid out.
    std::size_t size = t.name.size();
    for (std::size_t other : {size - 1, size + 1, size + (std::size_t{1} << 20)}) {
      t.name = {names[u].get(), other};
      EXPECT_NE(program.laid_out->digest(copy), program.digest) << what << ", its name's size " << other;
    }
    t.name = {names[u].get(), size};
  }
  EXPECT_EQ(program.laid_out->digest(copy), program.digest) << "every byte put back";
}

// The program's store fills a unit's table with code of its own for each of its units; a table of
// another size is a corrupted store there as anywhere, and a unit the store was not laid out from finds
// its table by name.
TEST(RoutinesConstantsStore, TheProgramsStoreFillsOnlyTheTablesItLaidOut) {
  namespace m = app::main_unit;
  test::ChildResult wrong = test::run_in_child([] {
    std::vector<rt::Object*> table(std::size(m::state().constants) - 1);
    app::prepare_unit_constants(m::constants, table);
  });
  EXPECT_TRUE(wrong.killed_by(SIGABRT)) << wrong;
  EXPECT_EQ(wrong.out, corruption_line) << wrong;

  test::expect_passes_in_child([] {
    static constexpr app::UnitConstants same_rows = m::constants;
    std::vector<rt::Object*> table(std::size(m::state().constants));
    app::prepare_unit_constants(same_rows, table);
    test::prepare_program();
    EXPECT_TRUE(std::equal(table.begin(), table.end(), std::begin(m::state().constants)));
  });
  test::ChildResult unknown = test::run_in_child([] {
    static constexpr app::UnitConstants other = app::unit_constants("other", m::constant_rows);
    std::vector<rt::Object*> table(std::size(m::state().constants));
    app::prepare_unit_constants(other, table);
  });
  EXPECT_TRUE(unknown.killed_by(SIGABRT)) << unknown;
  EXPECT_EQ(unknown.out, corruption_line) << unknown;
}

// The program's own store, as the process start finds it: a value changed in memory before the start
// stops the run there.
TEST(RoutinesConstantsStore, TheProgramsOwnStoreIsTestedAtTheProcessStart) {
  struct Case {
    const char* what;
    std::function<void(const app::ConstantStore&)> change;
  };
  auto first_of = [](const app::ConstantStore& s, auto is_it) -> rt::Object& {
    for (rt::Object* o : s.objects) {
      if (is_it(*o)) return *o;
    }
    std::abort();
  };
  const Case cases[] = {
      {"a text's byte",
       [&](const app::ConstantStore& s) {
         rt::as<rt::Text>(first_of(s, [](rt::Object& o) {
           return rt::is<rt::Text>(o) && !rt::as<rt::Text>(o).interned;
         })).bytes[0] ^= 1;
       }},
      {"a name's byte", [](const app::ConstantStore&) { app::static_name<"HEHEHEH">().bytes[6] = 'X'; }},
      {"an Integer's limb", [](const app::ConstantStore&) { rt::small_integer(5).limbs[0] = 6; }},
      {"a sequence's size",
       [&](const app::ConstantStore& s) {
         rt::as<rt::Sequence>(first_of(s, [](rt::Object& o) {
           return rt::is<rt::Sequence>(o) && rt::as<rt::Sequence>(o).size > 0;
         })).size += 1;
       }},
  };
  for (const Case& c : cases) {
    test::ChildResult r = test::run_in_child([&] {
      c.change(app::program_constant_store());
      app::process_start(app::program_units(), "app_tests");
    });
    EXPECT_TRUE(r.killed_by(SIGABRT)) << c.what << r;
    EXPECT_EQ(r.out, corruption_line) << c.what << r;
    EXPECT_EQ(r.err, "") << c.what << r;
  }
}

// A store handed in through the seam: sealed again after each change, so its digest matches what it
// holds and only what the units expect of it is on trial (but for the last case).
TEST(RoutinesConstantsStore, AStoreHandedInMustHoldWhatTheUnitsExpect) {
  using test::BuiltConstantStore;
  namespace m = app::main_unit;
  static constexpr std::string_view main_table = m::runtime_name;
  struct Case {
    const char* what;
    std::function<void(BuiltConstantStore&)> change;
    bool sealed_after = true;
  };
  auto text = [](BuiltConstantStore& b, std::size_t code) -> rt::Text& {
    return rt::as<rt::Text>(*b.objects[code]);
  };
  const Case cases[] = {
      {"a name whose stored hash is wrong",
       [&](BuiltConstantStore& b) {
         std::uint8_t c = b.code_of(main_table, m::print_name);
         b.objects[c] = &b.make_text("print", true, text(b, c).hash_value + 1);
       }},
      {"a name that is a second instance of its bytes",
       [&](BuiltConstantStore& b) {
         std::uint8_t c = b.code_of(main_table, m::print_name);
         b.objects[c] = &b.make_text("print", true, text(b, c).hash_value);
       }},
      {"a text whose stored hash is wrong",
       [&](BuiltConstantStore& b) { text(b, b.code_of(main_table, m::result_label)).hash_value ^= 1; }},
      {"an Integer as main's constant 1",
       [](BuiltConstantStore& b) {
         b.code_of(main_table, m::start_line) = b.item_code_of(main_table, m::call_with_five, 0);
       }},
      {"a text where main expects a name",
       [](BuiltConstantStore& b) {
         b.code_of(main_table, m::print_name) = b.code_of(main_table, m::result_label);
       }},
      {"a sequence of another size",
       [](BuiltConstantStore& b) {
         b.code_of(main_table, m::start_line) = b.code_of(main_table, m::local_names);
       }},
      {"a name where a sequence's item should be an Integer",
       [](BuiltConstantStore& b) {
         b.item_code_of(main_table, m::call_with_five, 0) = b.code_of(main_table, m::print_name);
       }},
      {"a table under another name", [](BuiltConstantStore& b) { b.tables.back().name = "utilz"; }},
      {"a table of another size", [](BuiltConstantStore& b) { b.tables.back().count -= 1; }},
      {"a value changed after its digest was worked out",
       [&](BuiltConstantStore& b) { text(b, b.code_of(main_table, m::result_label)).bytes[0] = 'r'; }, false},
  };
  for (const Case& c : cases) {
    test::ChildResult r = test::run_in_child([&] {
      BuiltConstantStore built(app::program_constant_units());
      c.change(built);
      if (c.sealed_after) built.seal();
      app::use_constant_store(built.store);
      app::process_start(app::program_units(), "app_tests");
    });
    EXPECT_TRUE(r.killed_by(SIGABRT)) << c.what << r;
    EXPECT_EQ(r.out, corruption_line) << c.what << r;
    EXPECT_EQ(r.err, "") << c.what << r;
  }
}

// A constant as data: "name:" for the single shared instance of a text, "key:" for the unit-record
// keys (ours to choose, so only their identity with the runtime's keys matters), "text:", "int:",
// and "seq(...)" with the items.
std::string describe(rt::Object* value) {
  if (value == nullptr) return "(unset)";
  if (value->holds < rt::immortal_holds / 2) return "(not immortal)";
  const rt::UnitKeys& keys = rt::unit_keys();
  const std::pair<rt::Text*, const char*> key_names[] = {
      {keys.doc, "doc"},
      {keys.file, "file"},
      {keys.cached, "cached"},
      {keys.annotations, "annotations"},
      {keys.description, "description"},
  };
  for (auto [key, label] : key_names) {
    if (value == key) return std::string("key:") + label;
  }
  if (rt::is<rt::Text>(*value)) {
    rt::Text& t = rt::as<rt::Text>(*value);
    if (!t.interned) return "text:" + std::string(t.view());
    return (&rt::intern(t.view()) == &t ? "name:" : "(a second instance):") + std::string(t.view());
  }
  if (rt::is<rt::Integer>(*value)) {
    std::int64_t n = 0;
    return rt::to_int64(rt::as<rt::Integer>(*value), n) ? "int:" + std::to_string(n) : "(big integer)";
  }
  if (rt::is<rt::Sequence>(*value)) {
    rt::Sequence& s = rt::as<rt::Sequence>(*value);
    std::string out = "seq(";
    for (std::int64_t i = 0; i < s.size; ++i) out += (i > 0 ? "," : "") + describe(s.items[i]);
    return out + ")";
  }
  return std::string("(kind ") + value->kind->name + ")";
}

void expect_table(std::span<rt::Object* const> table, const std::vector<std::string>& expected,
                  const char* unit) {
  ASSERT_EQ(table.size(), expected.size()) << unit;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(describe(table[i]), expected[i]) << unit << " constant " << i;
  }
}

// Loads the program's units and checks their three tables, value by value.
void expect_program_tables() {
  test::prepare_program();
  test::load_program_unit("secret_logic");
  test::load_program_unit("utils");
  expect_table(app::main_unit::state().constants,
               {"name:print", "seq(text:Start app)", "name:secret_function", "seq(int:5)",
                "text:Result:", "name:helper", "key:doc", "key:file", "key:cached", "key:annotations",
                "name:secret_logic", "seq(name:secret_function)", "name:utils", "seq(name:helper)",
                "name:main", "text:main", "text:<module>", "seq(name:result)"},
               "main");
  expect_table(app::secret_logic::state().constants,
               {"name:sum", "key:doc", "key:file", "name:origin", "name:has_location", "key:cached",
                "name:secret_function", "text:secret_logic", "text:<module secret_logic>",
                "seq(name:x,name:sum,name:i)", "name:", "key:description"},
               "secret_logic");
  expect_table(app::utils::state().constants,
               {"name:print", "seq(name:HEHEHEH)", "key:doc", "key:file", "name:origin", "name:has_location",
                "key:cached", "name:helper", "text:utils", "text:<module utils>", "name:", "key:description"},
               "utils");
  // Equal names are one value across units.
  EXPECT_EQ(app::main_unit::state().constants[2], app::secret_logic::state().constants[6]);
  EXPECT_EQ(app::main_unit::state().constants[0], app::utils::state().constants[0]);
  EXPECT_EQ(app::shared_constants().empty_sequence, &rt::empty_sequence());
}

TEST(RoutinesConstantsTables, TheThreeTablesHoldTheirValuesIndexByIndex) {
  test::expect_passes_in_child(expect_program_tables);
}

// A store made at run time from the same rows, handed in through the seam, gives the same tables.
TEST(RoutinesConstantsTables, AStoreBuiltAtRunTimeGivesTheSameValues) {
  test::expect_passes_in_child([] {
    static test::BuiltConstantStore built(app::program_constant_units());
    ASSERT_NE(built.store.objects.data(), app::program_constant_store().objects.data());
    EXPECT_EQ(built.store.digest, app::program_constant_store().digest) << "one layout, one digest";
    app::use_constant_store(built.store);
    expect_program_tables();
  });
}

TEST(RoutinesConstantsTables, TheSharedConstants) {
  test::expect_passes_in_child([] {
    EXPECT_EQ(app::shared_constants().zero, nullptr) << "nothing before the process start";
    test::prepare_program();
    const app::SharedConstants& shared = app::shared_constants();
    EXPECT_EQ(describe(shared.zero), "int:0");
    EXPECT_EQ(describe(shared.one), "int:1");
    EXPECT_EQ(describe(shared.empty_sequence), "seq()");
    EXPECT_EQ(describe(shared.empty_text), "text:");
    EXPECT_EQ(shared.empty_sequence, &rt::empty_sequence()) << "one empty sequence in the process";
    app::prepare_shared_constants();
    EXPECT_EQ(app::shared_constants().zero, shared.zero) << "a second preparation makes nothing";
  });
}

TEST(RoutinesOnceOnly, TheProcessStartPreparesOnlyTheSharedConstantsAndUnitMains) {
  test::expect_passes_in_child([] {
    test::prepare_program();
    const app::UnitOnceState& main = app::main_unit::state().once;
    EXPECT_TRUE(main.constants_mark);
    EXPECT_FALSE(main.descriptors_mark);
    EXPECT_EQ(main.file_path, nullptr);
    EXPECT_EQ(main.setup_descriptor, nullptr);
    EXPECT_EQ(app::guard_body(), nullptr);
    for (const app::UnitOnceState* other : {&app::secret_logic::state().once, &app::utils::state().once}) {
      EXPECT_FALSE(other->constants_mark);
      EXPECT_FALSE(other->descriptors_mark);
    }
    EXPECT_EQ(app::secret_logic::state().constants[0], nullptr);
    std::vector<rt::Object*> before(std::begin(app::main_unit::state().constants),
                                    std::end(app::main_unit::state().constants));

    test::load_program_unit(app::main_unit::runtime_name);
    const app::UnitOnceState* all[] = {&main, &app::secret_logic::state().once, &app::utils::state().once};
    for (const app::UnitOnceState* once : all) {
      EXPECT_TRUE(once->constants_mark);
      EXPECT_TRUE(once->descriptors_mark);
    }
    std::vector<rt::Object*> after(std::begin(app::main_unit::state().constants),
                                   std::end(app::main_unit::state().constants));
    EXPECT_EQ(before, after) << "the set-up of main found its constants ready";
  });
}

}  // namespace
