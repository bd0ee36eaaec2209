/*
 * Pins down how DataModel::Cfg::Link keeps a list of ids as a BSON array of small documents, each
 * with a type and an id. writeArray names the elements in one of two styles, and readArray returns
 * the ids in the numeric order of those names. A missing or mistyped part ends the reading with an
 * exception, whose class tells the two apart.
 */
#include <Poco/Exception.h>
#include <Poco/MongoDB/Array.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "datamodel/Link.h"
#include "tests/support/BsonDocuments.h"

namespace
{

using DataModel::Cfg::Link;
using Poco::MongoDB::Array;
using Poco::MongoDB::Document;

// Builds ids of 24 characters, 22 letters and two digits, so index 7 ends in "07". The length
// holds for counts up to 100.
std::vector<std::string> makeIds(int count)
{
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(std::string(22, 'a') + (i < 10 ? "0" : "") + std::to_string(i));
    return ids;
}

TEST(LinkTest, ArraysKeepTheirOrderWithEitherNameStyle)
{
    // Both counts exceed ten, because only then do plain names sort differently as text ("10"
    // before "2") than as numbers. Index 10 is the eleventh element.
    const struct
    {
        int count;
        Link::Names names;
        std::string first, eleventh;
    } cases[] = {
        {11, Link::Names::ZeroPadded, "0000000000", "0000000010"},
        {12, Link::Names::Plain, "0", "10"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.count);
        const auto ids = makeIds(c.count);
        Document document;
        Link::writeArray(document, "_links", "schedule", ids, c.names);
        auto stored = Testing::bsonRoundTrip(document);

        // The pointer returned by get is a temporary, but stored still holds the array, so the
        // reference stays valid.
        const Document& array = *stored->get<Array::Ptr>("_links");
        const auto names = Testing::elementNames(array);
        EXPECT_EQ(names.front(), c.first);
        EXPECT_EQ(names[10], c.eleventh);
        const auto& link = *array.get<Document::Ptr>(c.first);
        EXPECT_EQ(Testing::elementNames(link), (std::vector<std::string>{"type", "id"}));
        EXPECT_EQ(link.get<std::string>("type"), "schedule");
        EXPECT_EQ(Link::readArray(*stored, "_links"), ids);
    }
}

TEST(LinkTest, ElementsAreReadInNumericOrderOfTheirNames)
{
    Array array;
    // Each name also serves as the id, so the result shows the order directly. "0000000002" counts
    // as 2 and lands between 1 and 9; names that are not numbers follow the numbers, sorted as
    // text.
    for (const char* name : {"10", "9", "0000000002", "b", "1", "a"})
        Link::write(array, name, "measurement", name);
    EXPECT_EQ(Link::readArray(array),
              (std::vector<std::string>{"1", "0000000002", "9", "10", "a", "b"}));
}

TEST(LinkTest, MalformedArraysThrow)
{
    // An absent key or id gives NotFoundException, a value of the wrong type BadCastException.
    const struct
    {
        std::string name;
        std::function<void(Document&)> fill;
        bool notFound;
    } cases[] = {
        {"missing key", [](Document&) {}, true},
        {"key not an array", [](Document& d) { d.add("_links", std::string("x")); }, false},
        {"element not a document",
         [](Document& d)
         {
             Array::Ptr a = new Array();
             a->add("0000000000", std::string("id"));
             d.add("_links", a);
         },
         false},
        {"link without id",
         [](Document& d)
         {
             Array::Ptr a = new Array();
             // addNewDocument returns a reference to the document it has put into the array, so it
             // can be filled in place.
             a->addNewDocument("0000000000").add("type", std::string("widget"));
             d.add("_links", a);
         },
         true},
        {"id not a string",
         [](Document& d)
         {
             Array::Ptr a = new Array();
             a->addNewDocument("0000000000").add("id", 5);
             d.add("_links", a);
         },
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Document document;
        c.fill(document);
        if (c.notFound)
            EXPECT_THROW(Link::readArray(document, "_links"), Poco::NotFoundException);
        else
            EXPECT_THROW(Link::readArray(document, "_links"), Poco::BadCastException);
    }
}

}  // namespace
