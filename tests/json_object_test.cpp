/*
 * Pins down how Json behaves as a handle on a json-c node: copies share the node, strict calls
 * throw with a fixed message, and operator[] on a missing member gives a null Json. ErrorOf turns
 * a failure into text, so the tests compare whole messages, including the document text some of
 * them carry. The rest covers parsing, which takes one complete value and nothing after it,
 * reading and writing files, and keeping secret values out of logs and messages.
 */
#include "json_object.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <string>
#include <unistd.h>

#include "temp_dir.h"
#include "tools.h"

namespace {

// Runs f, expects a runtime error, returns its message.
template <class F>
std::string ErrorOf(F f) {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    // Differs from the messages the tests expect, so a call that does not throw fails the
    // comparison.
    return "<no throw>";
}

}  // namespace

TEST(Json, CopiesAndAssignmentsShareTheNode) {
    Json b;
    // Copies the handle, not the document: a member added through a shows up in b.
    Json a(b);
    a.AddObject("k", Json(5));
    EXPECT_EQ(b.Get("k").ToInt(), 5);

    Json c(Json::Type_Array);
    // Moving from b leaves it usable and on the same node, as the next lines show by adding
    // through b and reading through c.
    c = std::move(b);
    EXPECT_TRUE(static_cast<bool>(b));
    b.AddObject("m", Json("x"));
    EXPECT_EQ(c["m"].ToString(), "x");
    // Self-assignment must not release the node before taking it again. The two members are k and
    // m.
    c = c;
    EXPECT_EQ(c.GetObjectSize(), 2);

    // A member taken out shares the document's node.
    Json doc = Json::ParseString(R"({"inner": {"a": 1}})");
    Json inner = doc.Get("inner");
    inner.AddObject("b", Json(2));
    EXPECT_EQ(doc["inner"]["b"].ToInt(), 2);
}

TEST(Json, NodeOwnershipAndGetJsonC) {
    json_object *node = json_object_new_object();
    Json j(node);  // takes over the one reference
    // GetJsonC hands out a reference of its own, so the count is 2 here. The caller has to put it
    // back, and j drops the last one.
    json_object *again = j.GetJsonC();
    EXPECT_EQ(again, node);
    json_object_put(again);  // the sanitizer build catches a wrong count
    EXPECT_EQ(j.GetType(), Json::Type_Object);
}

// A default Json is an empty object; a null one has to be asked for with nullptr.
TEST(Json, TypesOfConstructedValues) {
    struct Case {
        Json value;
        Json::JsonType type;
        const char *text;
    } cases[] = {
        {Json(), Json::Type_Object, "{ }"},
        {Json(Json::Type_Array), Json::Type_Array, "[ ]"},
        {Json(nullptr), Json::Type_Null, "null"},
        {Json("a\"b"), Json::Type_String, "\"a\\\"b\""},
        {Json(std::string("s")), Json::Type_String, "\"s\""},
        {Json(7), Json::Type_Integer, "7"},
        {Json(static_cast<int64_t>(21474836480LL)), Json::Type_Integer, "21474836480"},
        {Json(true), Json::Type_Boolean, "true"},
        {Json(1.5), Json::Type_Double, "1.5"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.value.GetType(), c.type) << c.text;
        EXPECT_EQ(c.value.ToJsonString(), c.text);
    }
    // The value is 5 times 2^32, so its low 32 bits are all zero and a cut to int anywhere on the
    // way would give 0.
    EXPECT_EQ(Json(static_cast<int64_t>(21474836480LL)).ToInt64(), 21474836480LL);
    // Only object and array can be made from a type alone. The number in the message is the type
    // that was passed.
    EXPECT_EQ(ErrorOf([] { Json j(Json::Type_String); }), "Constructer type. 0");
    EXPECT_EQ(ErrorOf([] { Json j(Json::Type_Null); }), "Constructer type. 6");
}

// json_tokener_parse returns a null pointer both for the text null and for an error, so Parse
// cannot tell them apart and throws, while ParseString accepts null.
TEST(Json, ParseStringAndParseDifferOnNull) {
    Json n = Json::ParseString("null");
    EXPECT_EQ(n.GetType(), Json::Type_Null);
    EXPECT_EQ(n.ToJsonString(), "null");
    EXPECT_FALSE(static_cast<bool>(n));

    Json p = Json::ParseString("[1]");
    EXPECT_EQ(ErrorOf([&] { p.Parse("null"); }), "json_tokener_parse error.");
    // A failed Parse does not keep the old [1]: p is null afterwards, but can be parsed into
    // again.
    EXPECT_FALSE(static_cast<bool>(p));
    EXPECT_EQ(ErrorOf([&] { p.Parse("{bad"); }), "json_tokener_parse error.");
    p.Parse(R"({"a": [1, 2]})");
    EXPECT_EQ(p["a"].GetArraySize(), 2);

    for (const char *bad : {"", "{", "{\"a\":}", "[1,", "tru"}) {
        EXPECT_EQ(ErrorOf([&] { Json::ParseString(bad); }), "json_tokener_parse_verbose error.")
            << bad;
    }
}

TEST(Json, WholeDocumentsOnly) {
    // The last three are built with a length, as a plain literal would end at the zero byte:
    // "[1]\0junk" would shrink to the valid [1].
    const std::string rejected[] = {
        R"({"a":1} junk)", "[1]]]]", R"({"a":1}{)", "[1,]", "1 2",
        std::string("[1]\0junk", 8), std::string("{\"a\":1}\0", 8), std::string("[\"a\0b\"]", 7),
    };
    for (const std::string &text : rejected) {
        EXPECT_EQ(ErrorOf([&] { Json::ParseString(text); }), "json_tokener_parse_verbose error.") << text;
        EXPECT_EQ(ErrorOf([&] { Json().Parse(text); }), "json_tokener_parse error.") << text;
    }
    // White space around the value is allowed. A bare 123 has no closing mark, so only the end of
    // the text shows that the number is complete.
    struct {
        const char *text, *out;
    } accepted[] = {
        {"  [1] \n", "[ 1 ]"}, {"123", "123"}, {"\"x\"", "\"x\""}, {"-0", "0"}, {"1.5", "1.5"},
        {"{\"a\": [true, null]}\r\n", "{ \"a\": [ true, null ] }"},
    };
    for (const auto &c : accepted) {
        EXPECT_EQ(Json::ParseString(c.text).ToJsonString(), c.out) << c.text;
        EXPECT_EQ(Json().Parse(c.text).ToJsonString(), c.out) << c.text;
    }

    TempDir dir;
    WriteFileBytes(dir / "trailing.json", "{\"a\": 1}\n}");
    EXPECT_EQ(ErrorOf([&] { Json::ParseFromFile(dir / "trailing.json"); }), "json_tokener_parse_verbose error.");
}

TEST(Json, StrictAndLenientMemberAccess) {
    Json doc = Json::ParseString(R"({"a": 1, "n": null, "s": "12"})");
    EXPECT_EQ(ErrorOf([&] { doc.Get("zz"); }), "Key not exist 'zz'.");
    EXPECT_FALSE(static_cast<bool>(doc["zz"]));
    // The null Json from a missing key can be indexed again, so a chain of lookups needs no check
    // at each step.
    EXPECT_FALSE(static_cast<bool>(doc["zz"]["deeper"]));
    EXPECT_FALSE(static_cast<bool>(doc["a"]["x"]));  // not an object

    // A member that holds null still counts as present, so Has must look for the key and not at
    // the value.
    EXPECT_TRUE(doc.Has("n"));
    EXPECT_FALSE(doc.Has("zz"));
    EXPECT_EQ(doc.Get("n").GetType(), Json::Type_Null);
    EXPECT_FALSE(Json(5).Has("a"));

    Json null(nullptr);
    EXPECT_EQ(ErrorOf([&] { null.Get("a"); }), "Null pointer");
    EXPECT_EQ(ErrorOf([&] { null.Has("a"); }), "Null pointer");
    EXPECT_EQ(ErrorOf([&] { null.AddObject("a", Json(1)); }), "Null pointer");
    // A scalar is not null: Get reports a missing key on it, and only a null Json gives the null
    // pointer message.
    EXPECT_EQ(ErrorOf([&] { Json(1).Get("a"); }), "Key not exist 'a'.");
    EXPECT_EQ(ErrorOf([&] { Json(1).AddObject("a", Json(1)); }), "AddObject Type error. 1");

    // AddObject replaces a member of the same name.
    doc.AddObject("a", Json("new"));
    EXPECT_EQ(doc.Get("a").ToString(), "new");
    // Still a, n and s: the new value took the place of the old one.
    EXPECT_EQ(doc.GetObjectSize(), 3);
}

TEST(Json, ScalarConversions) {
    EXPECT_EQ(ErrorOf([] { Json(5).ToString(); }), "ToString Type error. 5");
    EXPECT_EQ(ErrorOf([] { Json("x").ToBoolean(); }), "ToBoolean Type error. \"x\"");
    // Numbers are read out of strings, but ToString and ToBoolean above convert nothing and throw
    // on another type.
    EXPECT_EQ(Json("42").ToInt(), 42);
    EXPECT_EQ(Json("8589934592").ToInt64(), 8589934592LL);
    // Null gives 0 here instead of throwing.
    EXPECT_EQ(Json(nullptr).ToInt(), 0);
    EXPECT_EQ(Json(nullptr).ToInt64(), 0);
    EXPECT_DOUBLE_EQ(Json(3).ToDouble(), 3.0);
    EXPECT_TRUE(Json(true).ToBoolean());
    EXPECT_EQ(Json(std::string("a\0b", 3)).ToString(), std::string("a\0b", 3));
}

TEST(Json, ArrayOperations) {
    Json arr(Json::Type_Array);
    arr.ArrayAdd(Json(1)).ArrayAdd(Json("two"));
    EXPECT_EQ(arr.GetArraySize(), 2);
    EXPECT_EQ(arr.GetArrayIndex(1).ToString(), "two");
    EXPECT_EQ(arr[0].ToInt(), 1);
    EXPECT_EQ(ErrorOf([&] { arr.GetArrayIndex(-1); }), "Out of range.");
    EXPECT_EQ(ErrorOf([&] { arr.GetArrayIndex(2); }), "Out of range.");
    // Unlike a missing key, an index past the end throws with operator[] too.
    EXPECT_EQ(ErrorOf([&] { arr[2]; }), "Out of range.");

    Json obj = Json::ParseString(R"({"a": 1})");
    EXPECT_EQ(ErrorOf([&] { obj.GetArrayIndex(0); }), "GetArrayIndex Type error. { \"a\": 1 }");
    EXPECT_EQ(ErrorOf([&] { obj.GetArraySize(); }), "GetArraySize Type error. { \"a\": 1 }");
    EXPECT_EQ(ErrorOf([&] { obj.ArrayAdd(Json(1)); }), "ArrayAdd Type error. { \"a\": 1 }");
    EXPECT_EQ(ErrorOf([&] { arr.GetObjectSize(); }), "GetObjectSize Type error. [ 1, \"two\" ]");

    Json null(nullptr);
    // On a null Json operator[] is lenient again, while the named calls throw.
    EXPECT_FALSE(static_cast<bool>(null[0]));
    EXPECT_EQ(ErrorOf([&] { null.GetArrayIndex(0); }), "Null pointer");
    EXPECT_EQ(ErrorOf([&] { null.GetArraySize(); }), "Null pointer");
    EXPECT_EQ(ErrorOf([&] { null.ArrayAdd(Json(1)); }), "Null pointer");

    // Elements share the array's nodes.
    Json nested(Json::Type_Array);
    nested.ArrayAdd(Json());
    // nested[0] is a temporary handle, but the member goes into the shared node and stays in the
    // array.
    nested[0].AddObject("x", Json(true));
    EXPECT_TRUE(nested[0]["x"].ToBoolean());
}

TEST(Json, FilesRoundTripAndErrors) {
    TempDir dir;
    Json doc;
    doc.AddObject("name", Json("a b")).AddObject("size", Json(static_cast<int64_t>(5000000000LL)));
    doc.ToFile(dir / "d.json");
    // Files get the compact form, without the spaces that ToJsonString puts in.
    EXPECT_EQ(ReadFileBytes(dir / "d.json"), R"({"name":"a b","size":5000000000})");
    Json back = Json::ParseFromFile(dir / "d.json");
    EXPECT_EQ(back.Get("size").ToInt64(), 5000000000LL);

    // Longer than one read block.
    std::string big = "[" + std::string(10000, ' ') + "1]";
    WriteFileBytes((dir / "big.json"), big);
    EXPECT_EQ(Json::ParseFromFile(dir / "big.json")[0].ToInt(), 1);

    try {
        Json::ParseFromFile(dir / "missing.json");
        // FAIL returns from the test and does not throw, so the catch below does not swallow it.
        FAIL() << "no throw";
    } catch (const std::exception &e) {
        EXPECT_EQ(ErrnoOf(e), ENOENT);
    }
    WriteFileBytes((dir / "empty.json"), "");
    // An empty file can be read, so it fails as a parse error and carries no errno check.
    EXPECT_EQ(ErrorOf([&] { Json::ParseFromFile(dir / "empty.json"); }),
              "json_tokener_parse_verbose error.");
    try {
        doc.ToFile(dir / "no/such/dir.json");
        FAIL() << "no throw";
    } catch (const std::exception &e) {
        EXPECT_EQ(ErrnoOf(e), ENOENT);
    }
}

TEST(Json, FailuresLogNoSecrets) {
    const std::string secrets[] = {"AT-secret-111", "RT-secret-222", "CS-secret-333",
                                   "CODE-secret-444", "https://dl.example/secret-555",
                                   "https://up.example/secret-666"};
    const std::string text = R"({"access_token": "AT-secret-111", "refresh_token": "RT-secret-222",
        "nested": [{"client_secret": "CS-secret-333", "code": "CODE-secret-444"}],
        "@microsoft.graph.downloadUrl": "https://dl.example/secret-555",
        "uploadUrl": "https://up.example/secret-666", "expires_in": 3600})";
    Json doc = Json::ParseString(text);

    // Collects what is written to stderr until GetCapturedStderr, so the log can be searched like
    // the messages.
    testing::internal::CaptureStderr();
    std::string messages;
    messages += ErrorOf([&] { doc.Get("missing"); });
    messages += ErrorOf([&] { doc.ToString(); });
    messages += ErrorOf([&] { doc.GetArrayIndex(0); });
    // Without its last brace the text does not parse, so here the secrets have to be removed from
    // raw text and not from a parsed document.
    messages += ErrorOf([&] { Json::ParseString(text.substr(0, text.size() - 1)); });
    messages += ErrorOf([&] { Json().Parse(text.substr(0, text.size() - 1)); });
    std::string log = testing::internal::GetCapturedStderr();

    for (const std::string &s : secrets) {
        EXPECT_EQ(log.find(s), std::string::npos) << s << " in log:\n" << log;
        EXPECT_EQ(messages.find(s), std::string::npos) << s << " in messages";
    }
    // What stays is useful: key names, the error, the other values.
    EXPECT_NE(log.find("access_token"), std::string::npos);
    EXPECT_NE(log.find("Key not exist 'missing'."), std::string::npos);
    EXPECT_NE(messages.find("3600"), std::string::npos);
    // The document itself is untouched by the redaction.
    EXPECT_EQ(doc.Get("access_token").ToString(), "AT-secret-111");
}
