/*
 * Checks that JsonReply::text writes objects with their members in byte order and otherwise
 * exactly as POCO would. Two tests compare small replies with literal texts. The last one compares
 * a wide set of values, nestings and indents with a reference: sortedCopy() rebuilds the reply
 * with sorted objects, and referenceText() stringifies that copy.
 */
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "connectors/JsonReply.h"

TEST(JsonReply, MembersAreWrittenInByteOrderAtEveryDepth)
{
    // Built in insertion order, to show that the writer does not depend on how it was built.
    Poco::JSON::Object::Ptr inner = new Poco::JSON::Object(true);
    // The names go in as status, debug, Sender and must come out as Sender, debug, status: in byte
    // order "S" (0x53) comes before "d" (0x64), so upper case precedes lower case.
    inner->set("status", "success");
    inner->set("debug", "empty");
    inner->set("Sender", "x");
    Poco::JSON::Object::Ptr listed = new Poco::JSON::Object(true);
    listed->set("z", 1);
    // An empty Var is a member with the value null; it has to be written, not dropped.
    listed->set("a", Poco::Dynamic::Var());
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    array->add(listed);
    array->add(2);
    Poco::JSON::Object::Ptr reply = new Poco::JSON::Object(true);
    reply->set("success", inner);
    reply->set("list", array);
    // The first byte of this name is 0xC3, which must sort after all ASCII names. A comparison of
    // signed chars would put it first.
    reply->set("\xc3\xa9", "high byte");

    EXPECT_EQ(JsonReply::text(reply, 0),
              R"({"list":[{"a":null,"z":1},2],"success":{"Sender":"x","debug":"empty",)"
              R"("status":"success"},"é":"high byte"})");
    // Indent 0 gives one line without spaces; indent 2 gives one member per line and a space after
    // the colon.
    EXPECT_EQ(JsonReply::text(inner, 2),
              "{\n  \"Sender\": \"x\",\n  \"debug\": \"empty\",\n  \"status\": \"success\"\n}");
}

TEST(JsonReply, ArraysAreWrittenWithTheirObjectsInByteOrder)
{
    // "value" goes in before "id", so the expected text holds only if objects inside a top-level
    // array are sorted too.
    Poco::JSON::Object::Ptr first = new Poco::JSON::Object(true);
    first->set("value", Poco::Dynamic::Var());
    first->set("id", "a_1");
    Poco::JSON::Array::Ptr reply = new Poco::JSON::Array;
    reply->add(first);
    reply->add(Poco::JSON::Object::Ptr(new Poco::JSON::Object));

    EXPECT_EQ(JsonReply::text(reply, 0), R"([{"id":"a_1","value":null},{}])");
    // An empty array has no line breaks or blanks between its brackets.
    EXPECT_EQ(JsonReply::text(Poco::JSON::Array::Ptr(new Poco::JSON::Array), 0), "[]");
}

namespace
{
// The writer's former way, kept as the reference: a deep copy into objects without insertion
// order (whose members POCO keeps in name order), handed to POCO's stringify.
Poco::Dynamic::Var sortedCopy(const Poco::Dynamic::Var& value)
{
    // A Var tells its content by exact type, so only values held as Object::Ptr or Array::Ptr are
    // descended into; everything else counts as a leaf.
    if (value.type() == typeid(Poco::JSON::Object::Ptr))
    {
        const Poco::JSON::Object::Ptr object = value.extract<Poco::JSON::Object::Ptr>();
        // A null pointer becomes an empty Var, so the reference text has null there and the
        // recursion never dereferences it.
        if (object.isNull())
            return Poco::Dynamic::Var();
        // A new object starts with POCO's default settings, so flags such as setEscapeUnicode on
        // the source do not reach the copy.
        Poco::JSON::Object::Ptr sorted = new Poco::JSON::Object(false);
        std::vector<std::string> names;
        object->getNames(names);
        for (const std::string& name : names)
            sorted->set(name, sortedCopy(object->get(name)));
        return sorted;
    }
    if (value.type() == typeid(Poco::JSON::Array::Ptr))
    {
        const Poco::JSON::Array::Ptr array = value.extract<Poco::JSON::Array::Ptr>();
        if (array.isNull())
            return Poco::Dynamic::Var();
        Poco::JSON::Array::Ptr copy = new Poco::JSON::Array;
        // Elements keep their positions; only object members are reordered.
        for (unsigned i = 0; i < array->size(); ++i)
            copy->add(sortedCopy(array->get(i)));
        return copy;
    }
    return value;
}

// The reply must hold a non-null object or array: any other value reaches the else branch, where
// extract() throws because the type does not match.
std::string referenceText(const Poco::Dynamic::Var& reply, unsigned indent)
{
    std::ostringstream out;
    const Poco::Dynamic::Var copy = sortedCopy(reply);
    if (copy.type() == typeid(Poco::JSON::Object::Ptr))
        copy.extract<Poco::JSON::Object::Ptr>()->stringify(out, indent);
    else
        copy.extract<Poco::JSON::Array::Ptr>()->stringify(out, indent);
    return out.str();
}

// With keepsOrder the object remembers the order of the members as listed; without it POCO sorts
// them by name. Tests use both, since the written text must not depend on it.
Poco::JSON::Object::Ptr objectOf(
    bool keepsOrder, const std::vector<std::pair<std::string, Poco::Dynamic::Var>>& members)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object(keepsOrder);
    for (const auto& [name, value] : members)
        object->set(name, value);
    return object;
}

Poco::JSON::Array::Ptr arrayOf(const std::vector<Poco::Dynamic::Var>& elements)
{
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (const auto& element : elements)
        array->add(element);
    return array;
}
}  // namespace

TEST(JsonReply, WritesEveryValueAsASortedCopyStringifiedWould)
{
    const Poco::JSON::Object::Ptr empty = new Poco::JSON::Object(true);
    const Poco::JSON::Array::Ptr emptyArray = new Poco::JSON::Array;
    // The leaves cover the limits of number and string writing: 4294967296 is 2^32, one more than
    // 32 bits hold, and 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer. The
    // strings include control characters, two- to four-byte UTF-8 and invalid UTF-8. The length 10
    // keeps the text after the embedded NUL, which a plain literal would lose. Null pointers and
    // empty containers come last.
    const std::vector<Poco::Dynamic::Var> leaves = {Poco::Dynamic::Var(),
                                                    true,
                                                    false,
                                                    0,
                                                    -17,
                                                    std::numeric_limits<int>::min(),
                                                    4294967296LL,
                                                    18446744073709551615ULL,
                                                    0.1,
                                                    -2.5e-300,
                                                    1e21,
                                                    3.0f,
                                                    'c',
                                                    std::string(),
                                                    "plain 0123 ~!@#$%^&*()_+{}|:<>?[];',.`=-",
                                                    "a/path/of/slashes",
                                                    "only \" a quote",
                                                    "quote \" back \\ slash /",
                                                    "\b\f\n\r\t \x01 \x1f \x7f",
                                                    "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                                    "\xff\xfe bad",
                                                    std::string("nul\0inside", 10),
                                                    Poco::JSON::Object::Ptr(),
                                                    Poco::JSON::Array::Ptr(),
                                                    empty,
                                                    emptyArray};
    Poco::JSON::Object::Ptr unicodeEscaping = objectOf(true, {{"\xc3\xa9", "\xe2\x82\xac"}});
    // The flag is set on this object only. The sorted copy lacks it, so the test expects the
    // writer to ignore it and write the characters as UTF-8.
    unicodeEscaping->setEscapeUnicode(true);
    // Mixes ordered and unordered objects with empty arrays and objects at several depths, where
    // indenting is easiest to get wrong. One name needs escaping and one is empty; the empty one
    // sorts first.
    const Poco::JSON::Object::Ptr deep = objectOf(
        true, {{"z", arrayOf({arrayOf({}), arrayOf({empty, arrayOf(leaves)}), 1})},
               {"a\"\\\n\x02", objectOf(false, {{"y", empty},
                                                {"\xc3\xa9", emptyArray},
                                                {"B", objectOf(true, {{"b", 1}, {"a", 2}})}})},
               {"", unicodeEscaping},
               {"m", objectOf(true, {{"nested", arrayOf({objectOf(true, {{"k", leaves[1]}})})}})}});
    std::vector<std::pair<std::string, Poco::Dynamic::Var>> leafMembers;
    // The 26 leaves are named k26 down to k1, so insertion order is the reverse of the numbering.
    // Byte order is different again: k1, k10 to k19, k2, k20 and so on.
    for (size_t i = 0; i < leaves.size(); ++i)
        leafMembers.emplace_back("k" + std::to_string(leaves.size() - i), leaves[i]);

    // Both leafMembers objects must give the same text. "deep" and "empty" appear repeatedly as
    // shared pointers, so a writer that changed its input could spoil a later comparison.
    const std::vector<Poco::Dynamic::Var> replies = {
        empty,           emptyArray, objectOf(true, leafMembers),  objectOf(false, leafMembers),
        arrayOf(leaves), deep,       arrayOf({deep, empty, deep}), unicodeEscaping};
    for (size_t i = 0; i < replies.size(); ++i)
        for (const unsigned indent : {0u, 1u, 2u, 4u})
        {
            // Names the reply and indent in a failure message, as all 32 combinations share one
            // assertion.
            SCOPED_TRACE(::testing::Message() << "reply " << i << ", indent " << indent);
            // The overload of text() is chosen at compile time, so the Var is unpacked to its
            // pointer type first.
            const std::string written =
                replies[i].type() == typeid(Poco::JSON::Object::Ptr)
                    ? JsonReply::text(replies[i].extract<Poco::JSON::Object::Ptr>(), indent)
                    : JsonReply::text(replies[i].extract<Poco::JSON::Array::Ptr>(), indent);
            EXPECT_EQ(written, referenceText(replies[i], indent));
        }
}
