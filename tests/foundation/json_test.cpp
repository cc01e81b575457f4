/*
 * Pins down how the JSON reader and value behave on edge cases. A table of documents gives, for
 * each one, either the root's kind or the exact first error message. Further tests check number
 * values, string escapes, duplicate keys, where comments attach, lenient accessor conversions and
 * member lookup. Every parse passes true as its third argument. Each parse uses a fresh Reader and
 * Value, and the test inspects the root or reader.errors().
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/json/Reader.h"
#include "foundation/json/Value.h"

namespace {

// One table row; type is compared only when ok is true and firstError only when it is false, so
// the unused field holds nullValue or nullptr.
struct ParseCase {
    const char* name;
    std::string doc;
    bool ok;
    Json::ValueType type;    // of the root (checked when ok)
    const char* firstError;  // exact first message (checked when !ok)
};

// Edge cases of the reader as one table: what parses, to which kind, and
// the exact message when it does not.
TEST(JsonReader, Table) {
    // The number rows mark the kind boundaries. 2147483647 stays int, 2147483648 becomes uint and
    // 4294967295 becomes real; on the negative side -2147483639 is int while -2147483640 and
    // -2147483648 are real. Rows that stop at a prefix (trailing garbage, "1.2.3", a lone "-")
    // expect success, not an error.
    const ParseCase cases[] = {
        {"empty array", "[]", true, Json::arrayValue, nullptr},
        {"empty object", "{ }", true, Json::objectValue, nullptr},
        {"bare number root", "42", true, Json::intValue, nullptr},
        {"bare string root", "\"x\"", true, Json::stringValue, nullptr},
        {"text after root ignored", "{\"a\":1} garbage ]]", true, Json::objectValue, nullptr},
        {"uint32 max is real", "4294967295", true, Json::realValue, nullptr},
        {"2^31 is unsigned", "2147483648", true, Json::uintValue, nullptr},
        {"-2^31 is real", "-2147483648", true, Json::realValue, nullptr},
        {"int32 max is signed", "2147483647", true, Json::intValue, nullptr},
        {"-2147483639 is signed", "-2147483639", true, Json::intValue, nullptr},
        {"-2147483640 is real (threshold)", "-2147483640", true, Json::realValue, nullptr},
        {"lone minus is int 0", "-", true, Json::intValue, nullptr},
        {"leading zeros", "007", true, Json::intValue, nullptr},
        {"longest prefix real", "1.2.3", true, Json::realValue, nullptr},
        {"huge exponent stays defined", "1e99999", true, Json::realValue, nullptr},
        {"comments around values", "/*a*/ [1, // b\n 2] // c", true, Json::arrayValue, nullptr},
        {"array trailing comma", "[1,2,]", false, Json::nullValue,
         "Syntax error: value, object or array expected."},
        {"object trailing comma", "{\"a\":1,}", false, Json::nullValue, "Missing '}' or object member name"},
        {"missing colon", "{\"a\" 1}", false, Json::nullValue, "Missing ':' after object member name"},
        {"missing object comma", "{\"a\":1 \"b\":2}", false, Json::nullValue,
         "Missing ',' or '}' in object declaration"},
        {"missing array comma", "[1 2]", false, Json::nullValue, "Missing ',' or ']' in array declaration"},
        {"unquoted member name", "{a:1}", false, Json::nullValue, "Missing '}' or object member name"},
        {"empty document", "", false, Json::nullValue, "Syntax error: value, object or array expected."},
        {"only whitespace and comments", " \r\n\t/* x */ // y\n", false, Json::nullValue,
         "Syntax error: value, object or array expected."},
        {"keyword cut short", "tru", false, Json::nullValue,
         "Syntax error: value, object or array expected."},
        {"keywords are case-sensitive", "True", false, Json::nullValue,
         "Syntax error: value, object or array expected."},
        {"not a number", "-.e", false, Json::nullValue, "'-.e' is not a number."},
        {"unterminated string", "\"abc", false, Json::nullValue,
         "Syntax error: value, object or array expected."},
        {"unterminated comment", "/* x", false, Json::nullValue,
         "Syntax error: value, object or array expected."},
        {"bad escape", "\"a\\qb\"", false, Json::nullValue, "Bad escape sequence in string"},
        {"short unicode escape", "\"\\u12\"", false, Json::nullValue,
         "Bad unicode escape sequence in string: four digits expected."},
        {"non-hex unicode escape", "\"\\u12G4\"", false, Json::nullValue,
         "Bad unicode escape sequence in string: hexadecimal digit expected."},
        {"high surrogate at end", "\"\\uD83D\"", false, Json::nullValue,
         "additional six characters expected to parse unicode surrogate pair."},
        {"high surrogate without second escape", "\"\\uD83Dxxxxxx\"", false, Json::nullValue,
         "expecting another \\u token to begin the second half of a unicode surrogate pair"},
        {"deep nesting fails, not the stack", std::string(100000, '['), false, Json::nullValue,
         "Exceeded the maximum nesting depth."},
    };
    // A new Reader per row keeps an earlier row's errors out of this row's errors().front().
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Reader reader;
        Json::Value root;
        EXPECT_EQ(reader.parse(c.doc, root, true), c.ok);
        if (c.ok) {
            EXPECT_EQ(root.type(), c.type);
        } else {
            // ASSERT stops before front() is read from an empty list, but it ends the whole test,
            // so later rows are skipped.
            ASSERT_FALSE(reader.errors().empty());
            EXPECT_EQ(reader.errors().front().message, c.firstError);
        }
    }
}

// Returns the root even when parsing fails; the document is streamed into the failure message so
// the bad input is shown.
Json::Value Parse(const std::string& doc) {
    Json::Reader reader;
    Json::Value root;
    EXPECT_TRUE(reader.parse(doc, root, true)) << doc;
    return root;
}

TEST(JsonReader, NumbersKeepTheirValues) {
    // Values survive the kind chosen: a real "-2147483648" still gives INT32_MIN through asInt,
    // and "1.2.3" reads as its prefix 1.2.
    EXPECT_EQ(Parse("2147483648").asUInt(), 2147483648u);
    EXPECT_EQ(Parse("-2147483647").asInt(), -2147483647);
    EXPECT_EQ(Parse("007").asInt(), 7);
    EXPECT_DOUBLE_EQ(Parse("4294967295").asDouble(), 4294967295.0);
    EXPECT_DOUBLE_EQ(Parse("1.2.3").asDouble(), 1.2);
    EXPECT_DOUBLE_EQ(Parse("-2147483648").asDouble(), -2147483648.0);
    EXPECT_EQ(Parse("-2147483648").asInt(), INT32_MIN);
}

TEST(JsonReader, StringsAndEscapes) {
    EXPECT_EQ(Parse("\"\\uD83D\\uDE00\"").asString(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(Parse("\"\\u00e9\\u20AC\"").asString(), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(Parse("\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"").asString(), "\"/\\\b\f\n\r\t");
    EXPECT_EQ(Parse("\"raw\ttab\"").asString(), "raw\ttab");
}

TEST(JsonReader, ObjectsKeepLastDuplicateAndSparseArrays) {
    // The later "a" replaces the earlier one, so the object has two members, not three.
    Json::Value v = Parse("{\"a\":1,\"b\":[true,null],\"a\":\"second\"}");
    EXPECT_EQ(v["a"].asString(), "second");
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v["b"].size(), 2u);
    EXPECT_TRUE(v["b"][0u].asBool());

    // Indexing a null value by 5 turns it into an array whose size is the highest index plus one,
    // 5 + 1 = 6.
    Json::Value sparse;
    sparse[5u] = Json::Value(1);
    EXPECT_EQ(sparse.type(), Json::arrayValue);
    EXPECT_EQ(sparse.size(), 6u);
}

TEST(JsonReader, CommentPlacement) {
    // The leading comment attaches before the root, and the comment after 1 attaches to member a
    // with its newline kept.
    Json::Value v = Parse("// head\n{\"a\": 1 // same line\n, \"b\": 2 /* two\nlines */}\n/* tail */");
    EXPECT_EQ(v.getComment(Json::commentBefore), "// head\n");
    EXPECT_EQ(v["a"].getComment(Json::commentAfterOnSameLine), "// same line\n");
    // A block comment that spans lines goes before the next value; there is
    // none inside the object, so it ends up after the root with the tail.
    EXPECT_FALSE(v["b"].hasComment(Json::commentAfterOnSameLine));
    // Comments collected after the root are joined with a newline between them.
    EXPECT_EQ(v.getComment(Json::commentAfter), "/* two\nlines */\n/* tail */");
}

TEST(JsonValue, AccessorsAcceptNumbersSentAsStrings) {
    Json::Value v = Parse(
        "{\"port\":\"8388\",\"f\":\"12.75\",\"s\":\"abc\",\"n\":5,\"t\":true,"
        "\"big\":\"99999999999\",\"neg\":-3.9,\"inf\":1e999}");
    EXPECT_EQ(v["port"].asInt(), 8388);
    EXPECT_EQ(v["port"].asUInt(), 8388u);
    EXPECT_DOUBLE_EQ(v["f"].asDouble(), 12.0);
    // Text without digits reads as 0, and a number asked for text gives an empty string, not its
    // digits.
    EXPECT_EQ(v["s"].asInt(), 0);
    EXPECT_EQ(v["n"].asString(), "");
    EXPECT_EQ(v["t"].asString(), "true");
    EXPECT_EQ(v["t"].asInt(), 1);
    // atol on a 32-bit system clamps rather than wrapping.
    EXPECT_EQ(v["big"].asInt(), INT32_MAX);
    // Reals convert toward zero: -3.9 gives -3.
    EXPECT_EQ(v["neg"].asInt(), -3);
    // An infinite real converts without undefined behaviour.
    EXPECT_EQ(v["inf"].asInt(), 0);
    EXPECT_EQ(v.asString(), "");
    EXPECT_TRUE(v.asBool());
    EXPECT_FALSE(Json::Value(Json::stringValue).asBool());
    EXPECT_DOUBLE_EQ(Json::Value(Json::Value::UInt(0xFFFFFFFFu)).asDouble(), 4294967295.0);
}

TEST(JsonValue, MemberLookupInsertsOnlyThroughNonConstAccess) {
    // Const operator[] on an absent key returns the shared Json::Value::null without inserting;
    // get() returns its default only for absent keys.
    Json::Value v = Parse("{\"a\":1}");
    const Json::Value& cv = v;
    EXPECT_EQ(&cv["x"], &Json::Value::null);
    EXPECT_FALSE(v.isMember("x"));
    EXPECT_EQ(v.get("x", Json::Value(7)).asInt(), 7);
    EXPECT_EQ(v.get("a", Json::Value(7)).asInt(), 1);

    // A bare non-const operator[] is enough to create member x with a null value.
    v["x"];
    EXPECT_TRUE(v.isMember("x"));
    EXPECT_EQ(v["x"].type(), Json::nullValue);

    // Copies are deep.
    Json::Value copy = v;
    // Storing a string in the copy changes a's kind there while the original keeps its int.
    copy["a"] = Json::Value("changed");
    EXPECT_EQ(v["a"].asInt(), 1);
    EXPECT_EQ(copy["a"].asString(), "changed");
}

}  // namespace
