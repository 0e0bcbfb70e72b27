// libFuzzer target: the pure path and time functions of tools. The input's
// first NUL (or its middle) splits it into two texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools.h"

namespace {

// Years 0 to 9999, the ones the text form holds.
const int64_t kFirstSecond = -62167219200LL;
const int64_t kLastSecond = 253402300799LL;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    size_t cut = input.find('\0');
    if (cut == std::string::npos) cut = size / 2;
    const std::string a = input.substr(0, cut);
    const std::string b = input.substr(cut < size ? cut + 1 : size);

    std::string joined = Path_Join(a, b);
    if (joined.size() > a.size() + b.size() + 1) abort();
    Basename(a);
    Dirname(a);
    if (Is_Plain_Name(a) && (a.find('/') != std::string::npos || a == ".." || a.empty())) abort();

    int64_t t = StringtoTime(a);
    if (t >= kFirstSecond && t <= kLastSecond && StringtoTime(TimeToString(t)) != t) abort();
    if (size >= 8) {
        int64_t raw;
        memcpy(&raw, data, sizeof raw);
        std::string text = TimeToString(raw);
        if (raw >= kFirstSecond && raw <= kLastSecond && StringtoTime(text) != raw) abort();
    }
    return 0;
}
