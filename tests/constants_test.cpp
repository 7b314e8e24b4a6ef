// The constant store and the unit constants: the store's test over every byte and over its structure,
// what a corrupted store does to a run, the three tables and the shared constants as data, and the
// once-only marks as the process start leaves them.
//
// Whatever prepares constants changes process-wide state, so those tests run in a child; a GoogleTest
// failure inside the child shows on its output and ends it with status 1.
#include "constants.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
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
#include "support/program.h"
#include "utils.h"

namespace {

constexpr std::string_view corruption_line = "Error, corrupted constants object\n";

// A store whose checksum matches its bytes, so only its structure is on trial.
app::ConstantStore self_consistent(const std::string& bytes) { return {bytes, app::store_checksum(bytes)}; }

// The binary form of a store written in the source form, or nothing when the source breaks its form.
std::optional<std::string> built(std::string_view source) {
  app::BuiltStore measured = app::build_store(source, nullptr);
  if (!measured.sound) return std::nullopt;
  std::string bytes(measured.size, '\0');
  app::BuiltStore written = app::build_store(source, bytes.data());
  EXPECT_TRUE(written.sound);
  EXPECT_EQ(written.size, measured.size);
  return bytes;
}

// Pieces of the binary form, for stores that no source builds.
std::string u16(std::size_t n) { return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)}; }
std::string table(std::string_view name, std::size_t count, const std::string& values) {
  return "@" + u16(name.size()) + std::string(name) + u16(count) + u16(values.size()) + values;
}
std::string sized(char tag, std::string_view payload) {
  return tag + u16(payload.size()) + std::string(payload);
}
std::string sequence(std::size_t count, const std::string& items) { return "s" + u16(count) + items; }

TEST(RoutinesConstantsStore, TheProgramStorePassesItsTest) {
  EXPECT_TRUE(app::store_is_intact(app::program_constant_store()));
  EXPECT_EQ(built(app::program_constant_source()), std::string(app::program_constant_store().bytes))
      << "the store is its source, built";
}

TEST(RoutinesConstantsStore, AChangeOfAnyByteFailsTheTest) {
  const app::ConstantStore& program = app::program_constant_store();
  std::string copy(program.bytes);
  ASSERT_FALSE(copy.empty());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    for (unsigned char flip : {0x01, 0x20, 0x80, 0xFF}) {
      copy[i] = static_cast<char>(copy[i] ^ flip);
      EXPECT_FALSE(app::store_is_intact({copy, program.checksum})) << "byte " << i << " flipped by " << +flip;
      copy[i] = static_cast<char>(copy[i] ^ flip);
    }
  }
  EXPECT_TRUE(app::store_is_intact({copy, program.checksum}));
  EXPECT_FALSE(app::store_is_intact({program.bytes, program.checksum ^ 1})) << "a changed checksum";
  EXPECT_FALSE(app::store_is_intact({program.bytes.substr(0, program.bytes.size() - 1), program.checksum}));
}

TEST(RoutinesConstantsStore, TheSourceFormIsCheckedWhenTheStoreIsBuilt) {
  struct Case {
    std::string source;
    bool sound;
  };
  const Case cases[] = {
      {"", true},
      {"@u 0\n", true},
      {"@u 3\nn a\nt \ni -12\n", true},
      {"@u 1\ns2\nn a\ns1\ni 3\n", true},
      {"@u 1\nn a", false},                        // no line feed at the end
      {"@u 2\nn a\n", false},                      // fewer values than the header counts
      {"n a\n", false},                            // a value outside any table
      {"@ 1\nn a\n", false},                       // a table without a name
      {"@u x\nn a\n", false},                      // a count that is no number
      {"@u 1\nq a\n", false},                      // an unknown tag
      {"@u 1\nna\n", false},                       // no space after the tag
      {"@u 1\n\n", false},                         // an empty line
      {"@u 1\ni 1x\n", false},                     // an integer that is no decimal
      {"@u 1\ni -\n", false},                      // a sign alone
      {"@u 1\ns3\nn a\n", false},                  // a sequence cut short
      {"@u 1\ns1\ns1\ns1\ns1\ns1\nn a\n", false},  // nested too deep
      {"@u 1\ns9999999\n", false},                 // an absurd size
  };
  for (const Case& c : cases) {
    std::optional<std::string> bytes = built(c.source);
    EXPECT_EQ(bytes.has_value(), c.sound) << "source: " << c.source;
    if (bytes) {
      EXPECT_TRUE(app::store_is_intact(self_consistent(*bytes))) << "source: " << c.source;
    }
  }
}

TEST(RoutinesConstantsStore, TheBinaryFormIsCheckedAtItsTest) {
  struct Case {
    std::string bytes;
    bool sound;
    const char* what;
  };
  const std::string name_a = *built("@u 1\nn a\n");
  const Case cases[] = {
      {"", true, "no table"},
      {name_a, true, "as built"},
      {table("u", 2, sized('t', "a") + sized('i', "-7")), true, "by hand"},
      {table("u", 1, sequence(1, sequence(1, sequence(1, sequence(1, sized('t', "a")))))), true,
       "nested as deep as allowed"},
      {table("", 0, ""), false, "a table without a name"},
      {"#" + table("u", 0, "").substr(1), false, "an unknown table tag"},
      {table("u", 1, sized('q', "a")), false, "an unknown value tag"},
      {table("u", 1, sized('i', "1x")), false, "an integer that is no decimal"},
      {table("u", 1, sized('i', "")), false, "an integer without digits"},
      {table("u", 2, sized('t', "a")), false, "fewer values than the header counts"},
      {table("u", 1, sized('t', "a") + sized('t', "b")), false, "more bytes than the values take"},
      {table("u", 1, sequence(1, sequence(1, sequence(1, sequence(1, sequence(1, sized('t', "a"))))))), false,
       "nested too deep"},
      {table("u", 1, sequence(3, sized('t', "a"))), false, "a sequence cut short"},
      {table("u", 1, "N" + u16(rt::fixed_count - 1)), true, "the last fixed name"},
      {table("u", 1, "N" + u16(rt::fixed_count)), false, "a fixed name past the last"},
      {table("u", 1, sized('n', "abcdefgh")), false, "a name without its hash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::store_is_well_formed(c.bytes), c.sound) << c.what;
    EXPECT_EQ(app::store_is_intact(self_consistent(c.bytes)), c.sound) << c.what;
  }
  // A store cut short anywhere is never read past its end.
  const std::string whole = *built("@u 3\nn ab\ns2\nt cd\ni 12\nt \n");
  for (std::size_t n = 1; n < whole.size(); ++n) {
    EXPECT_FALSE(app::store_is_well_formed(whole.substr(0, n))) << "cut to " << n << " bytes";
  }
  EXPECT_TRUE(app::store_is_well_formed(whole));
}

TEST(RoutinesConstantsStore, ACorruptedStoreWritesOneLineAndAbortsBeforeAnyUnitRuns) {
  static std::string corrupted;
  corrupted = std::string(app::program_constant_store().bytes);
  std::size_t at = corrupted.find("Start app");
  ASSERT_NE(at, std::string::npos);
  corrupted[at] = 's';
  static app::ConstantStore store;
  store = {corrupted, app::program_constant_store().checksum};
  test::ChildResult r = test::run_in_child([] {
    app::use_constant_store(store);
    app::process_start(app::program_units(), "app_tests");
  });
  EXPECT_TRUE(r.killed_by(SIGABRT)) << r;
  EXPECT_EQ(r.out, corruption_line) << r;
  EXPECT_EQ(r.err, "") << r;
}

TEST(RoutinesConstantsStore, AStoreLackingAUnitsTableOrWithOneOfAnotherSizeCountsAsCorrupted) {
  struct Case {
    std::string_view find, replace;
  };
  // Each store passes its test; what it lacks shows when a table is prepared.
  const Case cases[] = {
      {"@utils 12\n", "@utilz 12\n"},
      {"@<main> 18\n", "@<main> 17\n"},
  };
  for (const Case& c : cases) {
    std::string source(app::program_constant_source());
    std::size_t at = source.find(c.find);
    ASSERT_NE(at, std::string::npos);
    source.replace(at, c.find.size(), c.replace);
    if (c.find.starts_with("@<main>")) {
      std::size_t last = source.find("s1\nn result\n");
      ASSERT_NE(last, std::string::npos);
      source.erase(last, std::string_view("s1\nn result\n").size());
    }
    static std::string bytes;
    bytes = built(source).value_or("");
    static app::ConstantStore store;
    store = self_consistent(bytes);
    ASSERT_TRUE(app::store_is_intact(store)) << bytes;
    test::ChildResult r = test::run_in_child([] {
      app::use_constant_store(store);
      app::process_start(app::program_units(), "app_tests");
    });
    EXPECT_TRUE(r.killed_by(SIGABRT)) << c.replace << r;
    EXPECT_EQ(r.out, corruption_line) << c.replace << r;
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

// The program's own store hands out values laid out when it was compiled; any other store has its
// values made as it is read. Built again at run time, the program's source gives the same tables.
TEST(RoutinesConstantsTables, AStoreBuiltAtRunTimeGivesTheSameValues) {
  test::expect_passes_in_child([] {
    static std::string bytes = *built(app::program_constant_source());
    static app::ConstantStore store = self_consistent(bytes);
    ASSERT_NE(store.bytes.data(), app::program_constant_store().bytes.data());
    app::use_constant_store(store);
    expect_program_tables();
  });
}

TEST(RoutinesConstantsTables, ANameOutsideTheFixedOnesIsInternedWhenMade) {
  test::expect_passes_in_child([] {
    static std::string bytes =
        *built(std::string(app::program_constant_source()) +
               "@extra 3\nn not a fixed name\ns2\nn not a fixed name\nn print\ni 12345\n");
    static app::ConstantStore store = self_consistent(bytes);
    app::use_constant_store(store);
    test::prepare_program();
    rt::Object* values[3] = {};
    app::prepare_unit_constants(values, "extra");
    EXPECT_EQ(describe(values[0]), "name:not a fixed name");
    EXPECT_EQ(describe(values[1]), "seq(name:not a fixed name,name:print)");
    EXPECT_EQ(rt::as<rt::Sequence>(*values[1]).items[0], values[0]);
    EXPECT_EQ(rt::as<rt::Sequence>(*values[1]).items[1], &rt::name<"print">());
    EXPECT_EQ(describe(values[2]), "int:12345");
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
