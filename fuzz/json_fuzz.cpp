// libFuzzer target: the JSON wrapper's parse, print and redaction of any
// input. A document that parses must print to a text that parses again to
// the same print.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "json_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string printed;
    try {
        Json doc = Json::ParseString(text);
        printed = doc.ToJsonString();
        doc.ToRedactedString();
    } catch (const std::exception &) {
        return 0;
    }
    Json::RedactedText(text);
    if (Json::ParseString(printed).ToJsonString() != printed) abort();
    return 0;
}
