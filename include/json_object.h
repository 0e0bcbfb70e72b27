// json_object: Json, the value type through which the system reads and
// builds JSON documents. It wraps one json-c node.
//
// Contract:
// - Copies share the node (json-c reference count); there is no deep copy.
//   A member added through one Json is seen through every Json sharing the
//   node. A Json without a node is the null value (JSON null).
// - Strict accessors (Get, GetArrayIndex, ToString, ToBoolean, the array and
//   object sizes) throw a runtime error with a fixed message; lenient ones
//   (operator[], ToInt, ToInt64, ToDouble) yield the null value or json-c's
//   conversion. Parse and file errors are thrown too.
// - Diagnostic output never carries a whole document or raw parse input:
//   failures log key names, types and lengths, and texts quoted in error
//   messages have the values of credential members replaced.
// - No lock: a document and every value sharing its nodes belong to one
//   thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct json_object;

class Json {
public:
    enum JsonType {
        Type_String = 0,
        Type_Integer = 1,
        Type_Double = 2,
        Type_Boolean = 3,
        Type_Object = 4,
        Type_Array = 5,
        Type_Null = 6,
    };

    Json();                             // a new empty object
    Json(json_object *node);            // takes over the caller's reference
    Json(std::nullptr_t);               // the null value
    Json(JsonType type);                // Type_Object or Type_Array only
    Json(const std::string &text);
    Json(const char *text);
    Json(int value);
    Json(int64_t value);
    Json(bool value);
    Json(double value);
    Json(const Json &other);
    ~Json();

    // Both share the other value's node; the moved-from value keeps its node.
    Json &operator=(const Json &other);
    Json &operator=(Json &&other);

    // Strict parse of one whole document: trailing text (blanks aside) or a
    // NUL byte anywhere fails. "null" yields the null value.
    static Json ParseString(const std::string &text);
    static Json ParseFromFile(const std::string &path);

    // The node with one more reference, which the caller releases.
    json_object *GetJsonC() const;
    JsonType GetType() const;
    // The same strict parse; "null" and unparsable texts throw and leave
    // this null.
    Json &Parse(const std::string &text);

    Json Get(const std::string &key) const;
    Json operator[](const std::string &key) const;
    Json operator[](const char *key) const { return (*this)[std::string(key)]; }
    bool Has(const std::string &key) const;
    Json &AddObject(const std::string &key, const Json &value);

    std::string ToString() const;
    int ToInt() const;
    int64_t ToInt64() const;
    double ToDouble() const;
    bool ToBoolean() const;

    int GetArraySize() const;
    int GetObjectSize() const;
    Json GetArrayIndex(int i) const;
    Json operator[](int i) const;
    Json &ArrayAdd(const Json &value);

    // json-c's spaced text; "null" for the null value.
    std::string ToJsonString() const;
    // json-c's plain text, written over the file in place.
    void ToFile(const std::string &path) const;

    explicit operator bool() const { return upJson != nullptr; }

    // The spaced text with the values of credential members ("access_token",
    // "refresh_token", "client_secret", "code", download and upload
    // addresses, ...) replaced by "<redacted>". Safe for logs and errors.
    std::string ToRedactedString() const;
    // A reply text fit for a log: the redacted document when the text is
    // JSON, otherwise only its length; cut to kMaxLoggedChars characters.
    static std::string RedactedText(const std::string &text);
    static constexpr size_t kMaxLoggedChars = 2048;

private:
    void Reset(json_object *node);
    [[noreturn]] void ThrowTypeError(const char *prefix) const;
    void RequireNode() const;

    json_object *upJson = nullptr;
};
