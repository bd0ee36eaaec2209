#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mongo/BsonCodec.h"
#include "mongo/BsonView.h"

// A lookup goes on from where the earlier ones stopped; whatever their order, each must find
// what a walk from the first element finds: the first element of the name, or none.
namespace
{

using Poco::MongoDB::Document;

// The first element named name, walking from the start.
Mongo::BsonField firstNamed(const Mongo::BsonView& view, const std::string& name)
{
    Mongo::BsonField first;
    view.forEach(
        [&](const Mongo::BsonField& field)
        {
            if (first.type == 0 && field.name == name)
                first = field;
        });
    return first;
}

std::vector<std::vector<std::string>> lookupOrders(const std::vector<std::string>& names)
{
    std::vector<std::string> reversed(names.rbegin(), names.rend());
    std::vector<std::string> rotated = names;
    std::rotate(rotated.begin(), rotated.begin() + 2, rotated.end());
    std::vector<std::string> twice;
    std::vector<std::string> withMissing{"missing"};
    for (const std::string& name : names)
    {
        twice.insert(twice.end(), {name, name});
        withMissing.insert(withMissing.end(), {name, "", name + "x"});
    }
    return {names, reversed, rotated, twice, withMissing};
}

TEST(BsonLookup, LookupsInAnyOrderFindTheFirstElementOfTheName)
{
    Document duplicates;
    duplicates.add("b", 1).add("a", std::string("first a")).add("b", 3).add("c", true);
    duplicates.add("a", std::string("second a")).add("", 6);
    // Names that share a bit of the lookups' walk ("a", "y" and "baz"; "b", "z" and "bc"), one
    // of them given twice.
    Document sharingBits;
    sharingBits.add("a", 1).add("y", std::string("first y")).add("baz", 3).add("b", 4);
    sharingBits.add("y", 5).add("z", 6).add("bc", 7);
    // More names than the walk has bits, as a long array has.
    Document manyNames;
    for (int i = 0; i < 100; ++i)
        manyNames.add(std::to_string(i), i);
    manyNames.add("7", std::string("second 7"));
    for (const Document* document : {&duplicates, &sharingBits, &manyNames})
    {
        const std::string bytes = Mongo::BsonCodec::encode(*document);
        std::vector<std::string> names;
        document->elementNames(names);
        for (const auto& order : lookupOrders(names))
        {
            const auto view = Mongo::BsonView::checked(bytes.data(), bytes.size());
            Mongo::BsonLookup lookup(view);
            for (const std::string& name : order)
            {
                const Mongo::BsonField expected = firstNamed(view, name);
                const Mongo::BsonField found = lookup.find(name);
                EXPECT_EQ(found.type, expected.type) << name;
                EXPECT_EQ(found.value, expected.value) << name;
            }
        }
    }
}

}  // namespace
