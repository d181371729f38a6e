// Coverage for libFuzzer from g++'s block instrumentation: every instrumented
// block calls __sanitizer_cov_trace_pc, which the link redirects here, and the
// block's address picks one of the counters libFuzzer reads as extra coverage.
#include <cstdint>

namespace {

constexpr std::uintptr_t kCounterCount = std::uintptr_t{1} << 16;

__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t counters[kCounterCount];

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) % kCounterCount];
}

// g++ also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
