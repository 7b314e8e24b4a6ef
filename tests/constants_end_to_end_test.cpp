// Copies of the built executable with one byte of a value it hands out changed: each copy writes only
// the corruption line and aborts. The bytes are found from what the program lays out itself (its
// symbols, and the layout this test process shares with it), never from fixed offsets.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <string>

#include "constants.h"
#include "main.h"
#include "runtime/number.h"
#include "support/child.h"
#include "support/constant_store.h"
#include "support/executable_image.h"
#include "support/scratch_directory.h"

namespace {

constexpr const char* app_path = APP_EXECUTABLE_PATH;

struct Change {
  const char* what;
  // Changes one byte of `image`; false (with a failure) when the byte cannot be found.
  std::function<bool(test::ExecutableImage& image)> apply;
};

// Replaces the byte at `at` within the symbol whose name contains `symbol`.
bool change_byte(test::ExecutableImage& image, const char* symbol, std::size_t at, char to) {
  std::optional<test::ExecutableImage::Symbol> s = image.find_symbol(symbol);
  if (!s || at >= s->size) {
    ADD_FAILURE() << "no byte " << at << " in a symbol named like " << symbol;
    return false;
  }
  char& byte = image.bytes()[s->offset + at];
  if (byte == to) {
    ADD_FAILURE() << "the byte is already " << +to;
    return false;
  }
  byte = to;
  return true;
}

// Where `text` (with its NUL) stands within the symbol named like `symbol`, found once.
std::size_t text_within(test::ExecutableImage& image, const char* symbol, std::string_view text) {
  std::optional<test::ExecutableImage::Symbol> s = image.find_symbol(symbol);
  if (!s) return std::string::npos;
  std::string_view bytes(image.bytes().data() + s->offset, s->size);
  std::string with_nul(text.data(), text.size() + 1);
  std::size_t at = bytes.find(with_nul);
  if (at == std::string::npos || bytes.find(with_nul, at + 1) != std::string::npos) return std::string::npos;
  return at;
}

test::ChildResult run_copy(const test::ExecutableImage& image, const test::ScratchDirectory& dir) {
  std::string copy = dir.path() + "/app";
  if (!image.write_executable(copy)) ADD_FAILURE() << "cannot write " << copy;
  return test::run_program({copy});
}

TEST(ConstantsEndToEnd, OneByteChangedInAnyKindOfValueHandedOutAbortsTheCopy) {
  test::BuiltConstantStore layout(app::program_constant_units());
  ASSERT_EQ(layout.codes, std::vector<std::uint8_t>(app::program_constant_store().codes.begin(),
                                                    app::program_constant_store().codes.end()))
      << "the test lays the store out as the program does";
  namespace m = app::main_unit;
  std::size_t five_item = static_cast<std::size_t>(
      &layout.item_code_of(m::runtime_name, m::call_with_five, 0) - layout.codes.data());
  std::uint8_t other_code = layout.code_of(m::runtime_name, m::result_label);
  auto five_limb = static_cast<std::size_t>(reinterpret_cast<const char*>(&rt::small_integer(5).limbs[0]) -
                                            reinterpret_cast<const char*>(rt::detail::small_integers.data()));
  auto text_byte = [](const char* symbol, std::string_view text, std::size_t k, char to) {
    return [=](test::ExecutableImage& image) {
      std::size_t at = text_within(image, symbol, text);
      if (at == std::string::npos) ADD_FAILURE() << "no single \"" << text << "\" in " << symbol;
      return at != std::string::npos && change_byte(image, symbol, at + k, to);
    };
  };
  const Change changes[] = {
      {"a text", text_byte("laid_out_texts", "Start app", 8, 'X')},
      {"a second text", text_byte("laid_out_texts", "Result:", 5, '!')},
      {"a name", text_byte("static_name_texts", "HEHEHEH", 6, 'X')},
      {"a sequence's item",
       [&](test::ExecutableImage& image) {
         return change_byte(image, "laid_out_codes", five_item, static_cast<char>(other_code));
       }},
      {"an Integer",
       [&](test::ExecutableImage& image) { return change_byte(image, "small_integers", five_limb, 6); }},
  };

  test::ScratchDirectory dir("constants-e2e");
  ASSERT_FALSE(dir.path().empty());
  const test::ExecutableImage built(app_path);
  ASSERT_TRUE(built.loaded()) << app_path;
  test::ChildResult clean = run_copy(built, dir);
  EXPECT_EQ(clean.exit_status, 0) << clean;
  EXPECT_EQ(clean.out, "Start app\nResult: 7\nHEHEHEH\n") << clean;
  EXPECT_EQ(clean.err, "") << clean;
  for (const Change& c : changes) {
    test::ExecutableImage image = built;
    if (!c.apply(image)) continue;
    test::ChildResult r = run_copy(image, dir);
    EXPECT_TRUE(r.killed_by(SIGABRT)) << c.what << r;
    EXPECT_EQ(r.out, "Error, corrupted constants object\n") << c.what << r;
    EXPECT_EQ(r.err, "") << c.what << r;
  }
}

}  // namespace
