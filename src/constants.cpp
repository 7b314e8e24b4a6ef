#include "constants.h"

#include <cassert>
#include <charconv>

#include "runtime/process.h"

namespace app {
namespace {

// One line per value: a tag, a space, the payload. "s<N>" opens a sequence
// of the N values that follow; "@<unit> <N>" opens a unit's table of N.
// Tags: n name (interned text), t text, i integer.
constexpr std::string_view program_store_bytes =
    "@shared 4\n"
    "i 0\n"
    "i 1\n"
    "s0\n"
    "t \n"
    "@<main> 18\n"
    "n print\n"
    "s1\nt Start app\n"
    "n secret_function\n"
    "s1\ni 5\n"
    "t Result:\n"
    "n helper\n"
    "n @doc\n"
    "n @file\n"
    "n @cached\n"
    "n @annotations\n"
    "n secret_logic\n"
    "s1\nn secret_function\n"
    "n utils\n"
    "s1\nn helper\n"
    "n main\n"
    "t main\n"
    "t <module>\n"
    "s1\nn result\n"
    "@secret_logic 12\n"
    "n sum\n"
    "n @doc\n"
    "n @file\n"
    "n origin\n"
    "n has_location\n"
    "n @cached\n"
    "n secret_function\n"
    "t secret_logic\n"
    "t <module secret_logic>\n"
    "s3\nn x\nn sum\nn i\n"
    "n \n"
    "n @description\n"
    "@utils 12\n"
    "n print\n"
    "s1\nn HEHEHEH\n"
    "n @doc\n"
    "n @file\n"
    "n origin\n"
    "n has_location\n"
    "n @cached\n"
    "n helper\n"
    "t utils\n"
    "t <module utils>\n"
    "n \n"
    "n @description\n";

// FNV-1a: a change of any single byte always changes the result, since each
// step is a bijection of the running state.
constexpr std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3u;
  }
  return h;
}

constexpr ConstantStore program_store = {program_store_bytes, fnv1a(program_store_bytes)};

const ConstantStore* store_in_use = &program_store;
bool store_tested = false;
SharedConstants shared = {};

// Reads values from the store, one line at a time.
class StoreReader {
 public:
  explicit StoreReader(std::string_view bytes) : rest_(bytes) {}

  std::string_view line() {
    std::size_t end = rest_.find('\n');
    assert(end != std::string_view::npos);
    std::string_view l = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return l;
  }
  bool at_end() const { return rest_.empty(); }

  static std::int64_t number(std::string_view digits) {
    std::int64_t n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return n;
  }

  // The next value, made when `make` is set, else only read past.
  rt::Object* value(bool make = true) {
    std::string_view l = line();
    assert(!l.empty());
    char tag = l[0];
    std::string_view payload = l.size() > 1 ? l.substr(2) : std::string_view{};
    if (tag == 's') {
      std::int64_t size = number(l.substr(1));
      rt::Sequence* s = make ? &rt::make_permanent_sequence(size) : nullptr;
      for (std::int64_t i = 0; i < size; ++i) {
        rt::Object* item = value(make);
        if (s != nullptr) s->items[i] = item;
      }
      return s;
    }
    if (!make) return nullptr;
    switch (tag) {
      case 'n':
        return &rt::intern(payload);
      case 't':
        return &rt::make_permanent_text(payload);
      case 'i':
        return &rt::make_permanent_integer(payload);
      default:
        assert(false && "malformed constant store");
        return nullptr;
    }
  }

 private:
  std::string_view rest_;
};

// The store is tested before its first use in the process.
void test_store_once() {
  if (store_tested) return;
  store_tested = true;
  if (!store_is_intact(*store_in_use)) {
    static constexpr std::string_view line = "Error, corrupted constants object\n";
    rt::write_best_effort(1, line);
    rt::abort_process();
  }
}

}  // namespace

const ConstantStore& program_constant_store() { return program_store; }
void use_constant_store(const ConstantStore& store) { store_in_use = &store; }

std::uint64_t store_checksum(std::string_view bytes) {
  // The bytes are read as they stand in memory, not as the compiler knows
  // them: the test must see a store changed after the build.
  const char* p = bytes.data();
  asm volatile("" : "+r"(p));
  return fnv1a(std::string_view(p, bytes.size()));
}

bool store_is_intact(const ConstantStore& store) { return store_checksum(store.bytes) == store.checksum; }

void prepare_shared_constants() {
  test_store_once();
  rt::Object* values[4];
  prepare_unit_constants(values, "shared");
  shared.zero = &rt::as<rt::Integer>(*values[0]);
  shared.one = &rt::as<rt::Integer>(*values[1]);
  shared.empty_sequence = &rt::as<rt::Sequence>(*values[2]);
  shared.empty_text = &rt::as<rt::Text>(*values[3]);
}

const SharedConstants& shared_constants() { return shared; }

void prepare_unit_constants(std::span<rt::Object*> table, std::string_view unit_name) {
  test_store_once();
  StoreReader reader(store_in_use->bytes);
  while (!reader.at_end()) {
    std::string_view header = reader.line();
    assert(header.size() > 1 && header[0] == '@');
    std::size_t space = header.find(' ');
    std::string_view name = header.substr(1, space - 1);
    std::int64_t count = StoreReader::number(header.substr(space + 1));
    bool wanted = name == unit_name;
    assert(!wanted || count == static_cast<std::int64_t>(table.size()));
    for (std::int64_t i = 0; i < count; ++i) {
      rt::Object* v = reader.value(wanted);
      if (wanted) table[static_cast<std::size_t>(i)] = v;
    }
    if (wanted) return;
  }
  assert(false && "no such unit in the constant store");
}

}  // namespace app
