// The hot paths of a run, timed one call at a time: a call of `secret_function` with 5 through its
// routine object, a call of `helper` writing to the null device, and the cached lookup that `main`
// makes of `secret_function` in a table that does not change.
//
// Each benchmark also reports the heap allocations (and bytes) per iteration. The count sees every
// way into the heap: the runtime's own `rt::allocate` goes through malloc, the standard library
// through operator new, so this executable replaces both and forwards to glibc's allocator. Under
// AddressSanitizer the sanitizer owns malloc; there the count comes from its allocation hook instead.
//
// Invariant: the process is prepared, and the two units loaded, once, before any benchmark runs,
// exactly as a test prepares it; the benchmarks only repeat steady-state work on that state.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "main.h"
#include "names.h"
#include "runtime/call.h"
#include "runtime/memory.h"
#include "runtime/number.h"
#include "runtime/sequence.h"
#include "runtime/table.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "runtime/unit.h"

// --- the allocation count ----------------------------------------------------------------------------------

namespace {

constinit std::atomic<std::uint64_t> allocation_count{0};
constinit std::atomic<std::uint64_t> allocation_bytes{0};

inline void count_allocation(std::size_t size) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  allocation_bytes.fetch_add(size, std::memory_order_relaxed);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)

// The sanitizer's runtime calls these on every allocation and release, operator new included.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {

void on_sanitizer_malloc(const volatile void*, std::size_t size) { count_allocation(size); }
void on_sanitizer_free(const volatile void*) {}

void start_counting_allocations() {
  __sanitizer_install_malloc_and_free_hooks(on_sanitizer_malloc, on_sanitizer_free);
}

}  // namespace

#else

// glibc's allocator under its own names: what the definitions below forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

// Defined in the executable, these take the place of libc's for every library in the process. A
// realloc counts as an allocation whenever it may hand out a new block (any non-zero size). The
// aligned C allocators stay glibc's, uncounted: nothing the benchmarks run calls them.
extern "C" {
void* malloc(std::size_t size) noexcept {
  count_allocation(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  count_allocation(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  if (size != 0) count_allocation(size);
  return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}

namespace {

void start_counting_allocations() {}

// Operator new goes to glibc directly, so one allocation is counted once, not again in malloc.
void* new_block(std::size_t size) {
  count_allocation(size);
  void* p = __libc_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* new_aligned_block(std::size_t size, std::align_val_t alignment) {
  count_allocation(size);
  void* p = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* new_block_or_null(std::size_t size) noexcept {
  count_allocation(size);
  return __libc_malloc(size == 0 ? 1 : size);
}

void* new_aligned_block_or_null(std::size_t size, std::align_val_t alignment) noexcept {
  count_allocation(size);
  return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) { return new_block(size); }
void* operator new[](std::size_t size) { return new_block(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return new_block_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return new_block_or_null(size); }
void* operator new(std::size_t size, std::align_val_t a) { return new_aligned_block(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return new_aligned_block(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_aligned_block_or_null(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_aligned_block_or_null(size, a);
}

void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }

#endif

namespace {

// Counts what the timed loop allocates; reported per iteration when the loop is done. Blocks of the
// runtime's pool never reach malloc, so its own figures are counted too.
class AllocationWindow {
 public:
  AllocationWindow()
      : count_(allocation_count.load(std::memory_order_relaxed) + rt::memory_statistics().pool_blocks),
        bytes_(allocation_bytes.load(std::memory_order_relaxed) + rt::memory_statistics().pool_bytes) {}

  void report(benchmark::State& state) const {
    auto count =
        allocation_count.load(std::memory_order_relaxed) + rt::memory_statistics().pool_blocks - count_;
    auto bytes =
        allocation_bytes.load(std::memory_order_relaxed) + rt::memory_statistics().pool_bytes - bytes_;
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
    state.counters["alloc_bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  }

 private:
  std::uint64_t count_;
  std::uint64_t bytes_;
};

// --- the program state the benchmarks run on ---------------------------------------------------------------

struct Program {
  rt::Object* secret_function = nullptr;   // borrowed: its unit's table holds it
  rt::Object* helper = nullptr;            // borrowed, likewise
  rt::Sequence* call_with_five = nullptr;  // held for the process
  rt::Table* main_like_table = nullptr;    // held for the process
};

Program program;

rt::Object* load_routine(std::string_view unit_name, std::string_view routine_name) {
  rt::ThreadState& ts = rt::main_thread();
  rt::Ref<rt::Object> loaded = rt::load_unit_by_name(ts, rt::intern(unit_name));
  if (!loaded || !rt::is<rt::Unit>(*loaded)) {
    std::string_view message = rt::pending_message(ts);
    std::fprintf(stderr, "app_bench: cannot load unit %.*s: %.*s\n", static_cast<int>(unit_name.size()),
                 unit_name.data(), static_cast<int>(message.size()), message.data());
    std::exit(1);
  }
  // The table of loaded units keeps the unit, and the unit's table the routine.
  rt::Object* routine = rt::find(*rt::as<rt::Unit>(*loaded).table, rt::intern(routine_name));
  if (routine == nullptr) {
    std::fprintf(stderr, "app_bench: unit %.*s has no %.*s\n", static_cast<int>(unit_name.size()),
                 unit_name.data(), static_cast<int>(routine_name.size()), routine_name.data());
    std::exit(1);
  }
  return routine;
}

// A table laid out as unit `main`'s is when `main` runs: the record entries first, then the two
// routines taken from the other units, then `main` itself.
rt::Ref<rt::Table> make_main_like_table() {
  rt::Ref<rt::Table> table = rt::make_table();
  const rt::UnitKeys& keys = rt::unit_keys();
  rt::store(*table, *keys.name, rt::intern("<main>"));
  for (rt::Text* key : {keys.build, keys.package, keys.builtins, keys.loader, keys.description, keys.doc,
                        keys.file, keys.cached, keys.annotations}) {
    rt::store(*table, *key, rt::nothing());
  }
  rt::store(*table, rt::intern("secret_function"), *program.secret_function);
  rt::store(*table, rt::intern("helper"), *program.helper);
  rt::store(*table, rt::intern("main"), rt::nothing());
  return table;
}

void prepare_program() {
  app::prepare_process("app_bench");
  rt::set_unit_directory(app::program_units());
  program.secret_function = load_routine("secret_logic", "secret_function");
  program.helper = load_routine("utils", "helper");
  program.call_with_five = rt::make_sequence({&rt::small_integer(5)}).leak();
  program.main_like_table = make_main_like_table().leak();
}

// One call of `routine`, its result dropped. On failure the benchmark ends with the error's message,
// and the error state is left clean.
bool call_once(benchmark::State& state, rt::Object& routine, rt::Sequence& positional) {
  rt::ThreadState& ts = rt::main_thread();
  rt::Ref<rt::Object> result = rt::call(ts, routine, positional);
  if (result) {
    benchmark::DoNotOptimize(result.get());
    return true;
  }
  std::string message = "the call failed: ";
  message += rt::pending_message(ts);
  rt::clear_error(ts);
  state.SkipWithError(message.c_str());
  return false;
}

// --- the benchmarks ----------------------------------------------------------------------------------------

// The first call fills the free lists and the routine's cached frame; the count starts after it, so
// it shows the steady state.
void secret_function_call(benchmark::State& state) {
  if (!call_once(state, *program.secret_function, *program.call_with_five)) return;
  AllocationWindow window;
  for (auto _ : state) {
    if (!call_once(state, *program.secret_function, *program.call_with_five)) break;
  }
  window.report(state);
}

// Standard output goes to the null device while the benchmark runs, and comes back after.
class OutputToNullDevice {
 public:
  OutputToNullDevice() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ok_ = saved_ >= 0 && null_device >= 0 && ::dup2(null_device, 1) == 1;
    if (null_device >= 0) ::close(null_device);
  }
  ~OutputToNullDevice() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  OutputToNullDevice(const OutputToNullDevice&) = delete;
  OutputToNullDevice& operator=(const OutputToNullDevice&) = delete;

  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

void helper_call(benchmark::State& state) {
  OutputToNullDevice quiet;
  if (!quiet.ok()) {
    state.SkipWithError("cannot put standard output on the null device");
    return;
  }
  if (!call_once(state, *program.helper, rt::empty_sequence())) return;
  AllocationWindow window;
  for (auto _ : state) {
    if (!call_once(state, *program.helper, rt::empty_sequence())) break;
  }
  window.report(state);
}

// The lookup `main` makes of `secret_function`. After the first lookup fills the cache, an unchanged
// table must never be searched again: the `searches` counter shows any search inside the loop.
void cached_lookup_unchanged(benchmark::State& state) {
  rt::Text& name = rt::intern("secret_function");
  app::PositionCache cache;
  if (app::cached_lookup(*program.main_like_table, name, cache) != program.secret_function) {
    state.SkipWithError("the cached lookup found another value");
    return;
  }
  std::uint64_t searches_before = app::cached_lookup_searches();
  AllocationWindow window;
  for (auto _ : state) {
    rt::Object* found = app::cached_lookup(*program.main_like_table, name, cache);
    if (found != program.secret_function) {
      state.SkipWithError("the cached lookup found another value");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  window.report(state);
  state.counters["searches"] = static_cast<double>(app::cached_lookup_searches() - searches_before);
}

// Takes `--iterations=N` out of the arguments: every benchmark then runs exactly N iterations, once,
// so that a run under an instruction counter does a known amount of work. 0 when not given.
std::int64_t take_iteration_flag(int& argc, char** argv) {
  constexpr std::string_view flag = "--iterations=";
  std::int64_t iterations = 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument.starts_with(flag)) {
      iterations = std::strtoll(argv[i] + flag.size(), nullptr, 10);
      if (iterations <= 0) {
        std::fprintf(stderr, "app_bench: --iterations wants a positive count\n");
        std::exit(2);
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return iterations;
}

void register_benchmarks(std::int64_t iterations) {
  using Body = void (*)(benchmark::State&);
  const std::pair<const char*, Body> benchmarks[] = {
      {"secret_function_call", secret_function_call},
      {"helper_call", helper_call},
      {"cached_lookup_unchanged", cached_lookup_unchanged},
  };
  for (const auto& [name, body] : benchmarks) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, body);
    if (iterations > 0) b->Iterations(iterations);
  }
}

}  // namespace

int main(int argc, char** argv) {
  start_counting_allocations();
  std::int64_t iterations = take_iteration_flag(argc, argv);
  prepare_program();
  register_benchmarks(iterations);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
