/*
 * Tests the branch and sequence numbers of an item, using Measurement as the concrete class. The
 * first test checks the ordering isBefore derives from them, the others how toMongoDB writes them
 * and which stored forms fromMongoDB accepts. The branch is a bit mask stored as hex text, the
 * sequence an unsigned number stored as a 64-bit integer.
 */
#include <Poco/Exception.h>
#include <Poco/MongoDB/Element.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "datamodel/Measurement.h"
#include "tests/support/BsonDocuments.h"

namespace
{

using DataModel::Cfg::Measurement;
using Poco::MongoDB::Document;

std::unique_ptr<Measurement> make(unsigned branch, unsigned sequence)
{
    // The item belongs to no database and has the unknown type -1, as only the two numbers matter
    // here.
    auto item = std::make_unique<Measurement>(nullptr, -1, "", "");
    item->setBranch(branch);
    item->setSequence(sequence);
    return item;
}

TEST(SequenceItemTest, IsBeforeNeedsRelatedBranchesAndALowerSequence)
{
    // Branches 1 and 3 have a bit in common, while 2 and 4 have none, so there neither item comes
    // before the other despite the sequences 1 and 9. Taken as signed, 4294967295 would be -1 and
    // the last case would turn round.
    const struct
    {
        unsigned branchA, sequenceA, branchB, sequenceB;
        bool aBeforeB, bBeforeA;
    } cases[] = {
        {1, 2, 3, 5, true, false},           // 1 is inside 3
        {2, 1, 4, 9, false, false},          // unrelated branches
        {0, 1, 6, 2, true, false},           // mask 0 is related to all
        {5, 3, 5, 3, false, false},          // equal sequences
        {1, 0, 1, 4294967295u, true, false}  // unsigned comparison
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.branchA << "/" << c.sequenceA << " vs " << c.branchB
                                          << "/" << c.sequenceB);
        const auto a = make(c.branchA, c.sequenceA);
        const auto b = make(c.branchB, c.sequenceB);
        EXPECT_EQ(a->isBefore(*b), c.aBeforeB);
        EXPECT_EQ(b->isBefore(*a), c.bBeforeA);
    }
}

TEST(SequenceItemTest, BranchAndSequenceRoundTrip)
{
    // The hex text is padded to six digits but not cut to them, so a full mask takes eight, in
    // upper case.
    const struct
    {
        unsigned branch;
        std::string text;
        unsigned sequence;
    } cases[] = {{0, "0x000000", 0}, {1, "0x000001", 7}, {0xFFFFFFFF, "0xFFFFFFFF", 4294967295u}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        auto item = make(c.branch, c.sequence);
        Document document;
        item->toMongoDB(document);
        auto stored = Testing::bsonRoundTrip(document);
        EXPECT_EQ(stored->get<std::string>("branch"), c.text);
        // The largest sequence does not fit a signed 32-bit element, hence the wider type.
        EXPECT_EQ(stored->get<Poco::Int64>("sequence"), static_cast<Poco::Int64>(c.sequence));
        // Starts from numbers that no case uses, so both must be overwritten by the load.
        auto read = make(99, 99);
        read->fromMongoDB(*stored);
        EXPECT_EQ(read->branch(), c.branch);
        EXPECT_EQ(read->sequence(), c.sequence);
    }
}

TEST(SequenceItemTest, ReadingStoredNumbers)
{
    // Where throws is set, the expected numbers are not looked at. Only text is read as a branch
    // and only integers as a sequence; another type gives 0. Larger integers keep their low 32
    // bits, so 0x100000005 becomes 5 and -1 becomes 4294967295.
    const struct
    {
        std::string name;
        std::function<void(Document&)> fill;
        unsigned branch, sequence;
        bool throws;
    } cases[] = {
        {"0xff", [](Document& d) { d.add("branch", std::string("0xff")); }, 255, 0, false},
        {"ff", [](Document& d) { d.add("branch", std::string("ff")); }, 255, 0, false},
        {"int32 branch", [](Document& d) { d.add("branch", 5); }, 0, 0, false},
        {"empty branch", [](Document& d) { d.add("branch", std::string("")); }, 0, 0, true},
        {"bad branch", [](Document& d) { d.add("branch", std::string("0xzz")); }, 0, 0, true},
        {"int64 above 32 bits",
         [](Document& d) { d.add("sequence", static_cast<Poco::Int64>(0x100000005LL)); }, 0, 5,
         false},
        {"int32 -1", [](Document& d) { d.add("sequence", -1); }, 0, 4294967295u, false},
        {"string sequence", [](Document& d) { d.add("sequence", std::string("4")); }, 0, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both numbers start at 9, so an expected 0 means that a missing or mistyped element
        // resets the number: the case "0xff" has no sequence, which goes from 9 to 0.
        auto item = make(9, 9);
        Document document;
        c.fill(document);
        if (c.throws)
        {
            EXPECT_THROW(item->fromMongoDB(document), Poco::SyntaxException);
            continue;
        }
        item->fromMongoDB(document);
        EXPECT_EQ(item->branch(), c.branch);
        EXPECT_EQ(item->sequence(), c.sequence);
    }
}

}  // namespace
