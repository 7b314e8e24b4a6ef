// The constant store: its bytes, its test, and the reader that makes unit
// constants from it.
//
// Invariant: no value is made from a store before it has passed its test, so
// the reader that makes values may rely on the structure the test checked.
#include "constants.h"

#include "runtime/process.h"

namespace app {
namespace {

// One line per value: a tag, a space, the payload. "s<N>" opens a sequence of
// the N values that follow; "@<table> <N>" opens a table of N values.
// Tags: n name (interned text), t text, i integer (decimal).
constexpr std::string_view program_store_bytes =
    "@(shared) 4\n"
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

// FNV-1a: each step is a bijection of the running state, so a change of any
// single byte always changes the result.
constexpr std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3u;
  }
  return h;
}

constexpr ConstantStore program_store = {program_store_bytes, fnv1a(program_store_bytes)};

// Sequences in the store nest no deeper than this.
constexpr int max_depth = 4;

const ConstantStore* store_in_use = &program_store;
bool store_tested = false;
SharedConstants shared = {};

bool is_decimal(std::string_view s, bool allow_sign) {
  if (allow_sign && !s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A count that the checks have made sure is a short decimal.
std::int64_t count_of(std::string_view digits) {
  std::int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Walks the store one line at a time. Checking mode makes nothing and notes
// the first fault; making mode relies on a store that has passed the check.
class StoreReader {
 public:
  explicit StoreReader(std::string_view bytes) : rest_(bytes) {}

  bool at_end() const { return rest_.empty(); }
  bool sound() const { return sound_; }

  // The next line without its line feed; a fault when there is none.
  std::string_view line() {
    std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
      sound_ = false;
      rest_ = {};
      return {};
    }
    std::string_view l = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return l;
  }

  // A table header: its name and its count of values.
  bool header(std::string_view& name, std::int64_t& count) {
    std::string_view l = line();
    std::size_t space = l.find(' ');
    if (l.size() < 2 || l[0] != '@' || space == std::string_view::npos || space == 1) return fault();
    std::string_view digits = l.substr(space + 1);
    if (!is_decimal(digits, false) || digits.size() > 6) return fault();
    name = l.substr(1, space - 1);
    count = count_of(digits);
    return true;
  }

  // Checks the next value.
  bool check_value(int depth = 0) {
    std::string_view l = line();
    if (l.empty()) return fault();
    if (l[0] == 's') {
      std::string_view digits = l.substr(1);
      if (depth >= max_depth || !is_decimal(digits, false) || digits.size() > 6) return fault();
      for (std::int64_t i = count_of(digits); i > 0; --i) {
        if (!check_value(depth + 1)) return false;
      }
      return true;
    }
    if (l.size() < 2 || l[1] != ' ') return fault();
    std::string_view payload = l.substr(2);
    switch (l[0]) {
      case 'n':
      case 't':
        return true;
      case 'i':
        return is_decimal(payload, true) || fault();
      default:
        return fault();
    }
  }

  // Makes the next value, immortal, as the checked store gives it.
  rt::Object* make_value() {
    std::string_view l = line();
    if (l[0] == 's') {
      std::int64_t size = count_of(l.substr(1));
      if (size == 0) return &rt::empty_sequence();
      rt::Sequence& s = rt::make_permanent_sequence(size);
      for (std::int64_t i = 0; i < size; ++i) s.items[i] = make_value();
      return &s;
    }
    std::string_view payload = l.substr(2);
    switch (l[0]) {
      case 'n':
        return &rt::intern(payload);
      case 't':
        return &rt::make_permanent_text(payload);
      default:
        return &rt::make_permanent_integer(payload);
    }
  }

 private:
  bool fault() {
    sound_ = false;
    return false;
  }

  std::string_view rest_;
  bool sound_ = true;
};

[[noreturn]] void report_corruption() {
  static constexpr std::string_view line = "Error, corrupted constants object\n";
  (void)rt::write_best_effort(1, line);
  rt::abort_process();
}

// The store is tested before its first use in the process.
void test_store_once() {
  if (store_tested) return;
  if (!store_is_intact(*store_in_use)) report_corruption();
  store_tested = true;
}

}  // namespace

const ConstantStore& program_constant_store() { return program_store; }

void use_constant_store(const ConstantStore& store) {
  store_in_use = &store;
  store_tested = false;
}

std::uint64_t store_checksum(std::string_view bytes) {
  // The bytes are read as they stand in memory, not as the compiler knows
  // them: the test must see a store changed after the build.
  const char* p = bytes.data();
  asm volatile("" : "+r"(p));
  return fnv1a(std::string_view(p, bytes.size()));
}

bool store_is_well_formed(std::string_view bytes) {
  StoreReader reader(bytes);
  while (!reader.at_end()) {
    std::string_view name;
    std::int64_t count = 0;
    if (!reader.header(name, count)) return false;
    for (std::int64_t i = 0; i < count; ++i) {
      if (!reader.check_value()) return false;
    }
  }
  return reader.sound();
}

bool store_is_intact(const ConstantStore& store) {
  return store_checksum(store.bytes) == store.checksum && store_is_well_formed(store.bytes);
}

void prepare_shared_constants() {
  if (shared.zero != nullptr) return;
  rt::Object* values[4];
  prepare_unit_constants(values, shared_table_name);
  if (!rt::is<rt::Integer>(*values[0]) || !rt::is<rt::Integer>(*values[1]) ||
      !rt::is<rt::Sequence>(*values[2]) || !rt::is<rt::Text>(*values[3])) {
    report_corruption();
  }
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
    std::string_view name;
    std::int64_t count = 0;
    (void)reader.header(name, count);
    if (name != unit_name) {
      for (std::int64_t i = 0; i < count; ++i) (void)reader.check_value();
      continue;
    }
    if (count != static_cast<std::int64_t>(table.size())) break;
    for (rt::Object*& entry : table) entry = reader.make_value();
    return;
  }
  // A store that passed its test but lacks what the program needs is as
  // unusable as one that failed it.
  report_corruption();
}

}  // namespace app
