// The constant store: its source, the build of its binary form, its test,
// the program's own constants laid out when it is compiled, and the reader
// that makes unit constants from any other store.
//
// Invariant: no value is handed out from a store before it has passed its
// test, so the reader that makes values may rely on the structure the test
// checked.
#include "constants.h"

#include <array>

#include "runtime/process.h"

namespace app {
namespace {

// The source form, one line per value: a tag, a space, the payload. "s<N>"
// opens a sequence of the N values that follow; "@<table> <N>" opens a table
// of N values. Tags: n name (interned text), t text, i integer (decimal).
constexpr std::string_view program_source =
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

// The binary form, built from the source (all sizes little-endian):
//   table    '@' u16 name-size, name, u16 value-count, u16 values-size, values
//   name     'n' u16 size, u64 hash of the bytes, bytes (interned when made)
//            'N' u16 place among the runtime's fixed names (made with it)
//   text     't' u16 size, bytes
//   integer  'i' u16 size, decimal
//   sequence 's' u16 count, values
// The hashes are the build's: the checksum vouches for them like for every
// other byte, and the test of the structure does not hash again.
enum Tag : char {
  table_tag = '@',
  name_tag = 'n',
  fixed_name_tag = 'N',
  text_tag = 't',
  integer_tag = 'i',
  sequence_tag = 's',
};

// Sequences in the store nest no deeper than this.
constexpr int max_depth = 4;
constexpr std::size_t max_size = 0xFFFF;

// The part of `s` from `from` (within `s`) on, at most `n` bytes. Unlike
// substr it has no failure path, so it pulls in no exception machinery.
constexpr std::string_view slice(std::string_view s, std::size_t from,
                                 std::size_t n = std::string_view::npos) {
  std::size_t rest = s.size() - from;
  return std::string_view(s.data() + from, n < rest ? n : rest);
}

constexpr bool is_decimal(std::string_view s, bool allow_sign) {
  if (allow_sign && !s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A count that the checks have made sure is a short decimal.
constexpr std::size_t count_of(std::string_view digits) {
  std::size_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::size_t>(c - '0');
  return n;
}

// Reads the source line by line and writes the binary form; with no output
// it only measures. Every fault of the source form makes the build unsound.
class SourceBuilder {
 public:
  constexpr SourceBuilder(std::string_view source, char* out) : rest_(source), out_(out) {}

  constexpr BuiltStore build() {
    while (sound_ && !rest_.empty()) table();
    return {sound_, sound_ ? size_ : 0};
  }

 private:
  constexpr bool fault() {
    sound_ = false;
    return false;
  }

  // The next line without its line feed; a fault when there is none.
  constexpr std::string_view line() {
    std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
      fault();
      rest_ = {};
      return {};
    }
    std::string_view l = slice(rest_, 0, end);
    rest_.remove_prefix(end + 1);
    return l;
  }

  constexpr void put(char c) {
    if (out_ != nullptr) out_[size_] = c;
    ++size_;
  }
  constexpr void put_u16(std::size_t n) {
    put(static_cast<char>(n & 0xFF));
    put(static_cast<char>(n >> 8));
  }
  constexpr void put_u16_at(std::size_t at, std::size_t n) {
    if (out_ == nullptr) return;
    out_[at] = static_cast<char>(n & 0xFF);
    out_[at + 1] = static_cast<char>(n >> 8);
  }
  constexpr void put_bytes(std::string_view s) {
    for (char c : s) put(c);
  }
  constexpr bool put_sized(Tag tag, std::string_view s) {
    if (s.size() > max_size) return fault();
    if (std::size_t k = rt::fixed_index(s); tag == name_tag && k < rt::fixed_count) {
      put(fixed_name_tag);
      put_u16(k);
      return true;
    }
    put(tag);
    put_u16(s.size());
    if (tag == name_tag) {
      std::uint64_t hash = rt::Text::hash_bytes(s);
      for (int k = 0; k < 8; ++k) put(static_cast<char>((hash >> (8 * k)) & 0xFF));
    }
    put_bytes(s);
    return true;
  }

  // A table header line, "@<name> <count>", and its values.
  constexpr void table() {
    std::string_view l = line();
    std::size_t space = l.find(' ');
    if (l.size() < 2 || l[0] != '@' || space == std::string_view::npos || space == 1) {
      fault();
      return;
    }
    std::string_view digits = slice(l, space + 1);
    if (!is_decimal(digits, false) || digits.size() > 6) {
      fault();
      return;
    }
    std::size_t count = count_of(digits);
    std::string_view name = slice(l, 1, space - 1);
    if (name.size() > max_size || count > max_size) {
      fault();
      return;
    }
    put(table_tag);
    put_u16(name.size());
    put_bytes(name);
    put_u16(count);
    std::size_t size_at = size_;
    put_u16(0);
    std::size_t values_start = size_;
    for (std::size_t i = 0; i < count && sound_; ++i) value(0);
    if (size_ - values_start > max_size) {
      fault();
      return;
    }
    put_u16_at(size_at, size_ - values_start);
  }

  constexpr bool value(int depth) {
    std::string_view l = line();
    if (l.empty()) return fault();
    if (l[0] == 's') {
      std::string_view digits = slice(l, 1);
      if (depth >= max_depth || !is_decimal(digits, false) || digits.size() > 6) return fault();
      std::size_t count = count_of(digits);
      if (count > max_size) return fault();
      put(sequence_tag);
      put_u16(count);
      for (std::size_t i = 0; i < count; ++i) {
        if (!value(depth + 1)) return false;
      }
      return true;
    }
    if (l.size() < 2 || l[1] != ' ') return fault();
    std::string_view payload = slice(l, 2);
    switch (l[0]) {
      case 'n':
        return put_sized(name_tag, payload);
      case 't':
        return put_sized(text_tag, payload);
      case 'i':
        return is_decimal(payload, true) ? put_sized(integer_tag, payload) : fault();
      default:
        return fault();
    }
  }

  std::string_view rest_;
  char* out_;
  std::size_t size_ = 0;
  bool sound_ = true;
};

constexpr BuiltStore build(std::string_view source, char* out) { return SourceBuilder(source, out).build(); }

// Word-at-a-time: each step xors in the next eight bytes, then multiplies by
// an odd number and rotates, each a bijection of the running state, so a
// change of any single byte always changes the result. The size goes in
// first, so a store cut short differs from its whole self.
constexpr std::uint64_t checksum_of(std::string_view bytes) {
  constexpr std::uint64_t odd = 0x9fb21c651e98df25ULL;
  auto step = [](std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * odd;
    return (h << 27) | (h >> 37);
  };
  std::uint64_t h = step(0x6a09e667f3bcc909ULL, bytes.size());
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) h = step(h, rt::text_hash::word_at(p, 8));
  if (n > 0) h = step(h, rt::text_hash::word_at(p, n));
  return h;
}

constexpr std::size_t u16_at(const char* p) {
  return static_cast<std::size_t>(static_cast<unsigned char>(p[0])) |
         static_cast<std::size_t>(static_cast<unsigned char>(p[1])) << 8;
}

// A table's header as the binary form lays it out.
struct TableHeader {
  std::string_view name;
  std::size_t count;  // of values
  std::size_t size;   // bytes of the values, which follow the header
};
constexpr std::size_t fixed_header_bytes = 1 + 2 + 2 + 2;

// The header at `p`, which leaves room for a whole one; false when it is none.
constexpr bool read_header(const char*& p, const char* end, TableHeader& h) {
  if (end - p < static_cast<std::ptrdiff_t>(fixed_header_bytes) || p[0] != table_tag) return false;
  std::size_t name_size = u16_at(p + 1);
  if (name_size == 0 || static_cast<std::size_t>(end - p) < fixed_header_bytes + name_size) return false;
  h.name = std::string_view(p + 3, name_size);
  p += 3 + name_size;
  h.count = u16_at(p);
  h.size = u16_at(p + 2);
  p += 4;
  return true;
}

// The `count` values in [p, end) are sound and take all of it. Walked without
// recursion: `left[d]` counts the values still due at nesting depth d.
constexpr bool values_are_sound(const char* p, const char* end, std::size_t count) {
  std::size_t left[max_depth + 1] = {};
  int depth = 0;
  left[0] = count;
  for (;;) {
    if (left[depth] == 0) {
      if (depth == 0) break;
      --depth;
      continue;
    }
    --left[depth];
    if (end - p < 3) return false;
    char tag = p[0];
    std::size_t n = u16_at(p + 1);
    p += 3;
    auto room = static_cast<std::size_t>(end - p);
    switch (tag) {
      case name_tag:
        if (room < 8 || room - 8 < n) return false;
        p += 8 + n;
        break;
      case fixed_name_tag:
        if (n >= rt::fixed_count) return false;
        break;
      case text_tag:
        if (room < n) return false;
        p += n;
        break;
      case integer_tag:
        if (room < n || !is_decimal(std::string_view(p, n), true)) return false;
        p += n;
        break;
      case sequence_tag:
        if (depth == max_depth) return false;
        left[++depth] = n;
        break;
      default:
        return false;
    }
  }
  return p == end;
}

// The structure of a whole store.
constexpr bool is_well_formed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p != end) {
    TableHeader h = {};
    if (!read_header(p, end, h) || static_cast<std::size_t>(end - p) < h.size) return false;
    if (!values_are_sound(p, p + h.size, h.count)) return false;
    p += h.size;
  }
  return true;
}

constexpr BuiltStore program_built = build(program_source, nullptr);
static_assert(program_built.sound, "the program's constant store breaks its source form");

constexpr auto program_bytes = [] {
  std::array<char, program_built.size> bytes = {};
  build(program_source, bytes.data());
  return bytes;
}();

constexpr std::string_view program_view(program_bytes.data(), program_bytes.size());
constexpr ConstantStore program_store = {program_view, checksum_of(program_view)};

// The structure of the program's own store is checked here, when it is
// built; at run time its checksum shows that its bytes are still these.
static_assert(is_well_formed(program_view), "the program's constant store breaks its binary form");

// --- the program's constants, made when it is compiled --------------------------------------------

// The values of the program's own store are laid out in static storage when
// the program is compiled, from its binary form: texts and sequences here,
// names among the runtime's fixed names, Integers among the shared small
// ones. Preparing a unit's constants from that store then fills its table
// from these, once the store has passed its test; no value is handed out
// before. The empty sequence is the runtime's own, which has no address
// here: it stands as null in `program_values` and is filled in as it is
// handed out.

// What the walks below count in the program's store.
struct Shape {
  std::size_t texts = 0;      // text values, at any depth
  std::size_t sequences = 0;  // sequences with items, at any depth
  std::size_t tables = 0;
  std::size_t values = 0;  // the tables' own values
  std::size_t longest_text = 0;
  std::size_t most_items = 1;
  bool static_only = true;  // every name fixed, every Integer small, no empty sequence inside another
};

// One walk over a store's values, numbering texts and sequences in the order
// they are met. `what` picks what it lays out.
enum class Lay { shape, texts, sequences, values };

template <Lay what, class Texts, class Sequences, class Values>
struct ConstantWalk {
  Texts* texts;
  Sequences* sequences;
  Values* values;
  Shape shape = {};

  // The value at `p` (the store has passed `is_well_formed`), laid out as
  // `what` asks, and where it stands: an address in the arrays of the
  // program's constants.
  constexpr rt::Object* value(const char*& p, int depth) {
    char tag = p[0];
    std::size_t n = u16_at(p + 1);
    p += 3;
    switch (tag) {
      case fixed_name_tag:
        return &rt::fixed_texts[n].text;
      case name_tag:
        shape.static_only = false;
        p += 8 + n;
        return nullptr;
      case text_tag: {
        std::size_t k = shape.texts++;
        if (n > shape.longest_text) shape.longest_text = n;
        if constexpr (what == Lay::texts) lay_text((*texts)[k], std::string_view(p, n));
        p += n;
        if constexpr (what == Lay::shape)
          return nullptr;
        else
          return &(*texts)[k].text;
      }
      case integer_tag: {
        std::string_view decimal(p, n);
        p += n;
        bool negative = decimal[0] == '-';
        std::string_view digits = slice(decimal, negative ? 1 : 0);
        auto v = digits.size() <= 3 ? static_cast<std::int64_t>(count_of(digits)) : rt::detail::small_max + 1;
        if (negative) v = -v;
        if (v < rt::detail::small_min || v > rt::detail::small_max) {
          shape.static_only = false;
          return nullptr;
        }
        return &rt::detail::small_integers[static_cast<std::size_t>(v - rt::detail::small_min)];
      }
      default: {
        if (n == 0) {
          if (depth > 0) shape.static_only = false;
          return nullptr;
        }
        std::size_t k = shape.sequences++;
        if (n > shape.most_items) shape.most_items = n;
        for (std::size_t i = 0; i < n; ++i) {
          rt::Object* item = value(p, depth + 1);
          if constexpr (what == Lay::sequences) item_slot((*sequences)[k], i) = item;
        }
        if constexpr (what == Lay::sequences) lay_sequence((*sequences)[k], n);
        if constexpr (what == Lay::shape)
          return nullptr;
        else
          return &(*sequences)[k].sequence;
      }
    }
  }

  constexpr void walk(std::string_view bytes) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p != end) {
      TableHeader h = {};
      (void)read_header(p, end, h);
      ++shape.tables;
      for (std::size_t i = 0; i < h.count; ++i) {
        rt::Object* v = value(p, 0);
        if constexpr (what == Lay::values) (*values)[shape.values] = v;
        ++shape.values;
      }
    }
  }

  static constexpr void lay_text(auto& t, std::string_view s) {
    rt::Object& header = t.text;
    header.kind = &rt::Text::kind;
    header.holds = rt::immortal_holds;
    t.text.length = static_cast<std::int64_t>(s.size());
    t.text.hash_value = 0;
    t.text.interned = false;
    constexpr std::size_t in_header = sizeof t.text.bytes;
    for (std::size_t i = 0; i < s.size(); ++i)
      (i < in_header ? t.text.bytes[i] : t.rest[i - in_header]) = s[i];
  }
  static constexpr rt::Object*& item_slot(auto& s, std::size_t i) {
    return i == 0 ? s.sequence.items[0] : s.rest[i - 1];
  }
  static constexpr void lay_sequence(auto& s, std::size_t n) {
    rt::Object& header = s.sequence;
    header.kind = &rt::Sequence::kind;
    header.holds = rt::immortal_holds;
    s.sequence.size = static_cast<std::int64_t>(n);
  }
};

// What a walk that only measures lays out nothing in.
struct NoArray {
  constexpr int& operator[](std::size_t) const;
};

constexpr Shape program_shape = [] {
  ConstantWalk<Lay::shape, NoArray, NoArray, NoArray> walk{nullptr, nullptr, nullptr};
  walk.walk(program_view);
  return walk.shape;
}();
static_assert(program_shape.static_only,
              "the program's store has a value that cannot be laid out statically");

// A text's block with room for the longest text of the program's store, and a
// sequence's with room for the most items: the bytes (items) run on from the
// header's own into `rest`, which follows with no gap.
struct ConstantText {
  rt::Text text;
  char rest[program_shape.longest_text + 1 > sizeof(rt::Text::bytes)
                ? program_shape.longest_text + 1 - sizeof(rt::Text::bytes)
                : 1];
};
struct ConstantSequence {
  rt::Sequence sequence;
  rt::Object* rest[program_shape.most_items > 1 ? program_shape.most_items - 1 : 1];
};
static_assert(sizeof(rt::Sequence) == sizeof(rt::Object) + sizeof(std::int64_t) + sizeof(rt::Object*),
              "a sequence's items end its header with no padding");

using Texts = std::array<ConstantText, program_shape.texts>;
using Sequences = std::array<ConstantSequence, program_shape.sequences>;
using Values = std::array<rt::Object*, program_shape.values>;

extern Texts program_texts;
extern Sequences program_sequences;

constinit Texts program_texts = [] {
  Texts texts = {};
  ConstantWalk<Lay::texts, Texts, Sequences, Values> walk{&texts, &program_sequences, nullptr};
  walk.walk(program_view);
  return texts;
}();

constinit Sequences program_sequences = [] {
  Sequences sequences = {};
  ConstantWalk<Lay::sequences, Texts, Sequences, Values> walk{&program_texts, &sequences, nullptr};
  walk.walk(program_view);
  return sequences;
}();

// The tables' values in the store's order.
constexpr Values program_values = [] {
  Values values = {};
  ConstantWalk<Lay::values, Texts, Sequences, Values> walk{&program_texts, &program_sequences, &values};
  walk.walk(program_view);
  return values;
}();

// Where each table's values stand in `program_values`.
struct LaidOutTable {
  std::string_view name;
  std::size_t first;
  std::size_t count;
};
constexpr auto program_tables = [] {
  std::array<LaidOutTable, program_shape.tables> tables = {};
  const char* p = program_view.data();
  const char* end = p + program_view.size();
  std::size_t first = 0;
  for (LaidOutTable& t : tables) {
    TableHeader h = {};
    (void)read_header(p, end, h);
    t = {h.name, first, h.count};
    first += h.count;
    p += h.size;
  }
  return tables;
}();

const ConstantStore* store_in_use = &program_store;
bool store_tested = false;
SharedConstants shared = {};

// Makes values from a store that has passed its test, so it reads without
// checking: every size it meets was found sound.
class ValueMaker {
 public:
  explicit ValueMaker(const char* at) : at_(at) {}

  // The next value, immortal, as the store gives it.
  rt::Object* make() {
    char tag = at_[0];
    std::size_t n = u16_at(at_ + 1);
    at_ += 3;
    switch (tag) {
      case name_tag: {
        std::uint64_t hash = rt::text_hash::word_at(at_, 8);
        std::string_view bytes(at_ + 8, n);
        at_ += 8 + n;
        return &rt::intern(bytes, hash);
      }
      case fixed_name_tag:
        return &rt::fixed_name(n);
      case text_tag:
        at_ += n;
        return &rt::make_permanent_text(std::string_view(at_ - n, n));
      case integer_tag:
        at_ += n;
        return &integer_constant(std::string_view(at_ - n, n));
      default: {
        if (n == 0) return &rt::empty_sequence();
        rt::Sequence& s = rt::make_permanent_sequence(static_cast<std::int64_t>(n));
        for (std::size_t i = 0; i < n; ++i) s.items[i] = make();
        return &s;
      }
    }
  }

 private:
  // The few small values a store holds are the shared instances; only a
  // larger one is parsed.
  static rt::Integer& integer_constant(std::string_view decimal) {
    bool negative = decimal[0] == '-';
    std::string_view digits = slice(decimal, negative ? 1 : 0);
    if (digits.size() <= 3) {
      auto v = static_cast<std::int64_t>(count_of(digits));
      if (negative) v = -v;
      if (v >= -5 && v <= 256) return rt::small_integer(v);
    }
    return rt::make_permanent_integer(decimal);
  }

  const char* at_;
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
std::string_view program_constant_source() { return program_source; }

void use_constant_store(const ConstantStore& store) {
  store_in_use = &store;
  store_tested = false;
}

BuiltStore build_store(std::string_view source, char* out) { return build(source, out); }

std::uint64_t store_checksum(std::string_view bytes) {
  // The bytes are read as they stand in memory, not as the compiler knows
  // them: the test must see a store changed after the build.
  const char* p = bytes.data();
  asm volatile("" : "+r"(p));
  return checksum_of(std::string_view(p, bytes.size()));
}

bool store_is_well_formed(std::string_view bytes) { return is_well_formed(bytes); }

bool store_is_intact(const ConstantStore& store) {
  if (store_checksum(store.bytes) != store.checksum) return false;
  // The program's own bytes had their structure checked when they were built.
  bool built_with_program = store.bytes.data() == program_view.data() &&
                            store.bytes.size() == program_view.size() &&
                            store.checksum == program_store.checksum;
  return built_with_program || store_is_well_formed(store.bytes);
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
  if (store_in_use == &program_store) {
    for (const LaidOutTable& t : program_tables) {
      if (t.name != unit_name) continue;
      if (t.count != table.size()) break;
      for (std::size_t i = 0; i < t.count; ++i) {
        rt::Object* value = program_values[t.first + i];
        table[i] = value != nullptr ? value : &rt::empty_sequence();
      }
      return;
    }
    report_corruption();
  }
  const char* p = store_in_use->bytes.data();
  const char* end = p + store_in_use->bytes.size();
  while (p != end) {
    TableHeader h = {};
    (void)read_header(p, end, h);
    if (h.name == unit_name) {
      if (h.count != table.size()) break;
      ValueMaker maker(p);
      for (rt::Object*& entry : table) entry = maker.make();
      return;
    }
    p += h.size;
  }
  // A store that passed its test but lacks what the program needs is as
  // unusable as one that failed it.
  report_corruption();
}

}  // namespace app
