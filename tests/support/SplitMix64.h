// The one seeded generator of the tests, the fuzz targets and the tool's demo scene: splitmix64,
// a few lines that give the same numbers on every platform and standard library (no std
// distributions). Depends on nothing but <cstdint>, so that the tool can include it too.
#ifndef VQSORT_TESTS_SPLITMIX64_H
#define VQSORT_TESTS_SPLITMIX64_H

#include <cstdint>

namespace splitmix64 {

class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1), 24 bits: exactly representable as float and as double.
    double Uniform() { return static_cast<double>(Next() >> 40) * (1.0 / 16777216.0); }

private:
    uint64_t state_;
};

}  // namespace splitmix64

#endif  // VQSORT_TESTS_SPLITMIX64_H
