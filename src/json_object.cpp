/*
 * Wraps json-c nodes in a value class that turns failed parses, lookups and type checks into
 * exceptions. Each Json holds one counted reference to a node, so copies are cheap and share it: a
 * change made through one is seen through the others. A null pointer stands for JSON null. Text
 * enters through ParseWhole, which accepts only one complete document, whether it comes from a
 * string or a file. Redacted output is made from a deep copy in which secret members are masked,
 * or falls back to sizes and member names.
 */
#include "json_object.h"

#include <cerrno>
#include <climits>
#include <memory>
#include <cstring>
#include <fcntl.h>
#include <json-c/json.h>
#include <unistd.h>
#include <vector>

#include "tools.h"

namespace {

// Members whose values are credentials or pre-authenticated addresses.
const char *const kSecretKeys[] = {
    "access_token", "refresh_token", "id_token", "client_secret", "code",
    "@microsoft.graph.downloadUrl", "uploadUrl",
};

bool IsSecretKey(const char *key) {
    for (const char *secret : kSecretKeys) {
        if (strcmp(key, secret) == 0) return true;
    }
    return false;
}

// Replaces, in place, the values of secret members at any depth.
void RedactTree(json_object *node) {
    if (json_object_is_type(node, json_type_array)) {
        size_t n = json_object_array_length(node);
        for (size_t i = 0; i < n; ++i) RedactTree(json_object_array_get_idx(node, i));
        return;
    }
    if (!json_object_is_type(node, json_type_object)) return;
    // Names are collected first and replaced after the loop, since the foreach walks the object's
    // own entries and must not have them changed underneath it. Under a secret name the whole
    // value goes, even an object or array.
    std::vector<std::string> secrets;
    json_object_object_foreach(node, key, value) {
        if (IsSecretKey(key)) {
            secrets.emplace_back(key);
        } else {
            RedactTree(value);
        }
    }
    for (const std::string &key : secrets) {
        json_object_object_add(node, key.c_str(), json_object_new_string("<redacted>"));
    }
}

const char *TypeWord(json_object *node) {
    return node ? json_type_to_name(json_object_get_type(node)) : "null";
}

// "object with N members (a, b, ...)" or the type name: never values.
std::string Shape(json_object *node) {
    if (!json_object_is_type(node, json_type_object)) {
        std::string text = TypeWord(node);
        if (json_object_is_type(node, json_type_array)) {
            text += " of " + std::to_string(json_object_array_length(node)) + " elements";
        }
        return text;
    }
    std::string text = "object with " + std::to_string(json_object_object_length(node)) +
                       " members (";
    int listed = 0;
    json_object_object_foreach(node, key, value) {
        (void)value;
        // At 25 members the count says 25, twenty names are written and the dots stand for the
        // other five.
        if (listed == 20) {
            text += ", ...";
            break;
        }
        if (listed++) text += ", ";
        text += key;
    }
    return text + ")";
}

// One whole document in strict mode: every byte of text is part of it
// (trailing blanks aside) and a NUL byte anywhere is an error. Returns the
// node (nullptr for "null" or on error) and sets *err.
json_object *ParseWhole(const std::string &text, enum json_tokener_error *err) {
    *err = json_tokener_error_parse_unexpected;
    // The size limit leaves room for the extra NUL: the +1 below still fits an int. A NUL inside
    // the text is refused here because the parser would take it for the end.
    if (text.find('\0') != std::string::npos || text.size() >= static_cast<size_t>(INT_MAX)) return nullptr;
    std::unique_ptr<json_tokener, void (*)(json_tokener *)> tok(json_tokener_new(), json_tokener_free);
    if (!tok) return nullptr;
    json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
    // The terminating NUL goes in too: it ends a number or literal at the end.
    json_object *node = json_tokener_parse_ex(tok.get(), text.c_str(), static_cast<int>(text.size()) + 1);
    *err = json_tokener_get_error(tok.get());
    // A parse that succeeded but stopped before the last byte counts as an error.
    if (*err == json_tokener_success && json_tokener_get_parse_end(tok.get()) != text.size())
        *err = json_tokener_error_parse_unexpected;
    if (*err != json_tokener_success) {
        json_object_put(node);
        return nullptr;
    }
    return node;
}

}  // namespace

// ---- Construction --------------------------------------------------------

Json::Json() : upJson(json_object_new_object()) {}
// Takes over the caller's reference without adding one, so a borrowed node must go through
// json_object_get first.
Json::Json(json_object *node) : upJson(node) {}
Json::Json(std::nullptr_t) {}

Json::Json(JsonType type) {
    if (type == Type_Object) {
        upJson = json_object_new_object();
    } else if (type == Type_Array) {
        upJson = json_object_new_array();
    } else {
        ThrowRuntime("Constructer type. " + std::to_string(static_cast<int>(type)));
    }
}

// The length is passed, so NUL bytes inside the text are kept; the const char * form stops at the
// first one.
Json::Json(const std::string &text) : upJson(json_object_new_string_len(text.data(), static_cast<int>(text.size()))) {}
// Without this overload a string literal would pick the bool constructor, as pointer to bool is a
// built-in conversion and std::string a user-defined one.
Json::Json(const char *text) : upJson(json_object_new_string(text)) {}
Json::Json(int value) : upJson(json_object_new_int(value)) {}
Json::Json(int64_t value) : upJson(json_object_new_int64(value)) {}
Json::Json(bool value) : upJson(json_object_new_boolean(value)) {}
Json::Json(double value) : upJson(json_object_new_double(value)) {}
Json::Json(const Json &other) : upJson(json_object_get(other.upJson)) {}
Json::~Json() { json_object_put(upJson); }

// Takes over the reference to node. The assignments add that reference before the old node is
// released, so a node that lives inside the old tree survives the switch.
void Json::Reset(json_object *node) {
    json_object *old = upJson;
    upJson = node;
    json_object_put(old);
}

Json &Json::operator=(const Json &other) {
    if (this != &other) Reset(json_object_get(other.upJson));
    return *this;
}

Json &Json::operator=(Json &&other) {
    // Takes a second reference rather than emptying other, which keeps its value after the move.
    if (this != &other) Reset(json_object_get(other.upJson));
    return *this;
}

// ---- Parsing -------------------------------------------------------------

Json Json::ParseString(const std::string &text) {
    enum json_tokener_error err = json_tokener_success;
    json_object *node = ParseWhole(text, &err);
    // Success is judged by err and not by the pointer, because the text null is valid and yields
    // nullptr.
    if (err != json_tokener_success) {
        Log_Print("Parse error %s (%lld bytes)\n", json_tokener_error_desc(err),
                  static_cast<long long>(text.size()));
        ThrowRuntime("json_tokener_parse_verbose error.");
    }
    return Json(node);
}

Json Json::ParseFromFile(const std::string &path) {
    errno = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        Log_Print("Json::ParseFromFile error %s\n", path.c_str());
        if (err) ThrowSystem(err);
        ThrowRuntime("ParseFromFile");
    }
    std::string text;
    char block[4096];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n > 0) {
            text.append(block, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        // Saved before close, which may overwrite errno.
        int err = errno;
        close(fd);
        Log_Print("Json::ParseFromFile error\n");
        if (err) ThrowSystem(err);
        ThrowRuntime("ParseFromFile");
    }
    close(fd);
    return ParseString(text);
}

Json &Json::Parse(const std::string &text) {
    // The old value goes first, so after a failed parse this object is null.
    Reset(nullptr);
    enum json_tokener_error err = json_tokener_success;
    json_object *node = ParseWhole(text, &err);
    // Unlike ParseString, this refuses the text null as well, since its node is also nullptr.
    if (node == nullptr) {
        Log_Print("Parse error (%lld bytes)\n", static_cast<long long>(text.size()));
        ThrowRuntime("json_tokener_parse error.");
    }
    upJson = node;
    return *this;
}

// ---- Queries -------------------------------------------------------------

json_object *Json::GetJsonC() const { return json_object_get(upJson); }

Json::JsonType Json::GetType() const {
    if (upJson == nullptr) return Type_Null;
    switch (json_object_get_type(upJson)) {
        case json_type_string: return Type_String;
        case json_type_int: return Type_Integer;
        case json_type_double: return Type_Double;
        case json_type_boolean: return Type_Boolean;
        case json_type_object: return Type_Object;
        case json_type_array: return Type_Array;
        case json_type_null: return Type_Null;
    }
    ThrowRuntime("Json Type error.");
}

void Json::RequireNode() const {
    if (upJson == nullptr) ThrowRuntime("Null pointer");
}

void Json::ThrowTypeError(const char *prefix) const {
    ThrowRuntime(std::string(prefix) + ToRedactedString());
}

Json Json::Get(const std::string &key) const {
    RequireNode();
    json_object *member = nullptr;
    // Throws for a missing member and for a node that is not an object; a member whose value is
    // null is found and returned as a null Json. The log gets names only.
    if (!json_object_object_get_ex(upJson, key.c_str(), &member)) {
        Log_Print("json: %s\n", Shape(upJson).c_str());
        ThrowRuntime("Key not exist '" + key + "'.");
    }
    return Json(json_object_get(member));
}

Json Json::operator[](const std::string &key) const {
    json_object *member = nullptr;
    // Missing members, null and non-objects all give a null Json, so lookups can be chained as in
    // j["a"]["b"]. Has tells a missing member from a null one.
    if (upJson == nullptr || !json_object_object_get_ex(upJson, key.c_str(), &member)) {
        return Json(nullptr);
    }
    return Json(json_object_get(member));
}

bool Json::Has(const std::string &key) const {
    RequireNode();
    return json_object_object_get_ex(upJson, key.c_str(), nullptr) != 0;
}

Json &Json::AddObject(const std::string &key, const Json &value) {
    RequireNode();
    if (!json_object_is_type(upJson, json_type_object)) ThrowTypeError("AddObject Type error. ");
    // json_object_object_add keeps the reference it is given, so one is added for it and value
    // stays usable. An existing member of that name is replaced.
    json_object_object_add(upJson, key.c_str(), json_object_get(value.upJson));
    return *this;
}

std::string Json::ToString() const {
    if (GetType() != Type_String) ThrowTypeError("ToString Type error. ");
    return std::string(json_object_get_string(upJson),
                       static_cast<size_t>(json_object_get_string_len(upJson)));
}

// No type check in these three: json-c converts where it can and gives 0 for null, so a missing
// member read through operator[] comes out as 0.
int Json::ToInt() const { return json_object_get_int(upJson); }
int64_t Json::ToInt64() const { return json_object_get_int64(upJson); }
double Json::ToDouble() const { return json_object_get_double(upJson); }

bool Json::ToBoolean() const {
    if (GetType() != Type_Boolean) ThrowTypeError("ToBoolean Type error. ");
    return json_object_get_boolean(upJson) != 0;
}

int Json::GetArraySize() const {
    RequireNode();
    if (GetType() != Type_Array) ThrowTypeError("GetArraySize Type error. ");
    return static_cast<int>(json_object_array_length(upJson));
}

int Json::GetObjectSize() const {
    RequireNode();
    if (GetType() != Type_Object) ThrowTypeError("GetObjectSize Type error. ");
    return json_object_object_length(upJson);
}

Json Json::GetArrayIndex(int i) const {
    // Throws on a null value, where the index operator returns a null Json instead.
    RequireNode();
    return (*this)[i];
}

Json Json::operator[](int i) const {
    if (upJson == nullptr) return Json(nullptr);
    if (GetType() != Type_Array) ThrowTypeError("GetArrayIndex Type error. ");
    // For three elements 0 to 2 are valid; -1 and 3 throw.
    if (i < 0 || static_cast<size_t>(i) >= json_object_array_length(upJson)) {
        ThrowRuntime("Out of range.");
    }
    return Json(json_object_get(json_object_array_get_idx(upJson, static_cast<size_t>(i))));
}

Json &Json::ArrayAdd(const Json &value) {
    RequireNode();
    if (GetType() != Type_Array) ThrowTypeError("ArrayAdd Type error. ");
    json_object_array_add(upJson, json_object_get(value.upJson));
    return *this;
}

// ---- Output --------------------------------------------------------------

std::string Json::ToJsonString() const {
    if (upJson == nullptr) return "null";
    return json_object_to_json_string_ext(upJson, JSON_C_TO_STRING_SPACED);
}

std::string Json::ToRedactedString() const {
    if (upJson == nullptr) return "null";
    json_object *copy = nullptr;
    // Nodes are shared, so masking in place would wipe the real values. If the copy fails, only
    // the shape is returned.
    if (json_object_deep_copy(upJson, &copy, nullptr) != 0) {
        json_object_put(copy);
        return "<" + Shape(upJson) + ">";
    }
    RedactTree(copy);
    // The text must be copied before the put, which frees the buffer it lives in.
    std::string text = json_object_to_json_string_ext(copy, JSON_C_TO_STRING_SPACED);
    json_object_put(copy);
    return text;
}

std::string Json::RedactedText(const std::string &text) {
    enum json_tokener_error err = json_tokener_success;
    json_object *node = ParseWhole(text, &err);
    // Text that does not parse cannot be masked member by member, so only its length appears: abc
    // is reported as 3 bytes.
    if (err != json_tokener_success) return "<" + std::to_string(text.size()) + " bytes, not JSON>";
    std::string out = Json(node).ToRedactedString();
    // The cut comes after masking; cut text would no longer parse.
    if (out.size() > kMaxLoggedChars) out = out.substr(0, kMaxLoggedChars) + "...";
    return out;
}

void Json::ToFile(const std::string &path) const {
    // Cleared so that a leftover errno is not reported as the cause; if it is still 0 after a
    // failure, the plain message is thrown.
    errno = 0;
    if (json_object_to_file_ext(path.c_str(), upJson, JSON_C_TO_STRING_PLAIN) != 0) {
        int err = errno;
        if (err) ThrowSystem(err);
        ThrowRuntime("json_object_to_file error");
    }
}
