// c_owners: owners for what C interfaces hand to the caller. A JsonDoc owns
// a json-c document from the platform layer (freed with Json_Free); a CText
// owns a string allocated with malloc (freed with free).
#pragma once

#include <cstdlib>
#include <memory>

#include "nas_platform.h"

struct JsonFree {
    void operator()(json_object *o) const { Json_Free(o); }
};
using JsonDoc = std::unique_ptr<json_object, JsonFree>;

struct CFree {
    void operator()(char *p) const { free(p); }
};
using CText = std::unique_ptr<char, CFree>;
