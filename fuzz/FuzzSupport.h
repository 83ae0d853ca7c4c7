// Shared pieces of the fuzz targets: reading the input, a silent log, and failing loudly.
#ifndef VQSORT_FUZZ_FUZZSUPPORT_H
#define VQSORT_FUZZ_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Reads the fuzzer's bytes front to back; once they run out every read yields 0.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool Empty() const { return n_ == 0; }
    size_t Left() const { return n_; }
    uint8_t U8() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
    // Any bit pattern: NaNs, infinities, subnormals included.
    float RawFloat() {
        const uint32_t bits = U32();
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        return f;
    }
    // A value from a small table of awkward floats.
    float SpecialFloat();

private:
    const uint8_t* p_;
    size_t n_;
};

// Log lines the library wrote since the last reset, by priority (3 debug, 4 info, 6 error).
int LoggedLines(int prio);
void ResetLoggedLines();

// Standard output goes to /dev/null: the library prints a line per frame and per dump.
void SilenceStdout();

// Reports a broken invariant and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void FuzzFail(const char* target, const std::string& what);

#endif  // VQSORT_FUZZ_FUZZSUPPORT_H
