// libFuzzer entry for the Sieve parser: any bytes in, always a verdict out,
// never a crash or runaway recursion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sieve/sieve.h"
#include "text/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    const auto result = korvel::sieve::parse(source);
    if (!result) {
        // A refusal always says why, and for UTF-8 input says it in UTF-8.
        if (result.error().empty()) __builtin_trap();
        if (korvel::text::is_valid_utf8(source) && !korvel::text::is_valid_utf8(result.error())) {
            __builtin_trap();
        }
    }
    return 0;
}
