/*
 * Tests the making of object ids and their forms as text, raw bytes and sortable key. A generated
 * id is 24 lower-case hex digits: four bytes of seconds, five bytes that stay the same within the
 * process and a three-byte counter. The conversion tests use fixed ids and require the text check,
 * the converters and ObjectIdKey to accept and refuse the same inputs.
 */
#include <Poco/Exception.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/ObjectId.h"
#include "datamodel/ObjectIdKey.h"
#include "mongo/ObjectIdBytes.h"

namespace
{

// Takes positions in bytes, with two hex digits to each: byte 9 with 3 bytes reads the digits 18
// to 23. Up to four bytes fit an unsigned long on any platform.
unsigned long field(const std::string& id, std::size_t byte, std::size_t bytes)
{
    return std::stoul(id.substr(byte * 2, bytes * 2), nullptr, 16);
}

TEST(ObjectIdTest, FormatAndTimeBytes)
{
    // The clock is read on both sides of the call, so the test holds even when a second passes in
    // between.
    const auto before = static_cast<unsigned long>(Poco::Timestamp().epochTime());
    const std::string id = DataModel::generateObjectId();
    const auto after = static_cast<unsigned long>(Poco::Timestamp().epochTime());
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_GE(field(id, 0, 4), before);
    EXPECT_LE(field(id, 0, 4), after);
    EXPECT_TRUE(DataModel::isObjectIdText(id));
}

TEST(ObjectIdTest, CounterIncreasesByOneAndProcessBytesStay)
{
    std::string previous = DataModel::generateObjectId();
    for (int i = 0; i < 100; ++i)
    {
        const std::string next = DataModel::generateObjectId();
        // The ten digits from position 8 are the bytes 4 to 8, between time and counter.
        EXPECT_EQ(next.substr(8, 10), previous.substr(8, 10));
        // The mask follows the counter over its end: after FFFFFF comes 000000. The step of
        // exactly one also requires that no other thread makes ids meanwhile.
        EXPECT_EQ(field(next, 9, 3), (field(previous, 9, 3) + 1) & 0xFFFFFF);
        previous = next;
    }
}

TEST(ObjectIdTest, UniqueAcrossThreads)
{
    constexpr int threads = 8;
    constexpr int perThread = 2000;
    // All inner vectors exist before the threads start and each thread appends to its own, so the
    // test needs no lock.
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&made, t]
            {
                // The index t is captured by value, because the loop outside changes it while the
                // workers run.
                for (int i = 0; i < perThread; ++i)
                    made[t].push_back(DataModel::generateObjectId());
            });
    for (auto& w : workers)
        w.join();
    std::set<std::string> all;
    for (const auto& list : made)
        all.insert(list.begin(), list.end());
    // The set drops duplicates, so fewer than 16000 entries would mean that an id was given twice.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
}

TEST(ObjectIdTest, OnlyTwentyFourHexDigitsBecomeAnObjectId)
{
    // The characters "@", "G" and "g" lie right beside the ranges of hex letters. The text with a
    // zero byte is given its length of 24, as it would otherwise end after 22 characters.
    const struct
    {
        std::string text;
        bool valid;
    } cases[] = {
        {"5f1a2b3c4d5e6f7081920a1b", true},
        {"5F1A2B3C4D5E6F7081920A1B", true},
        {"", false},
        {"abc", false},
        {"5f1a2b3c4d5e6f7081920a1", false},
        {"5f1a2b3c4d5e6f7081920a1bc", false},
        {"5f1a2b3c4d5e6f7081920a1g", false},
        {std::string("5f1a2b3c4d5e6f7081920a\0b", 24), false},
        {"5f1a2b3c4d5e6f7081920a1@", false},
        {"5f1a2b3c4d5e6f7081920a1G", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DataModel::isObjectIdText(c.text), c.valid);
        if (c.valid)
        {
            const auto id = DataModel::toObjectId(c.text);
            // Upper-case input is valid but comes back in lower case.
            std::string lower = c.text;
            for (auto& ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(DataModel::objectIdText(*id), lower);
            std::string bytes;
            Mongo::appendObjectIdBytes(bytes, *id);
            EXPECT_EQ(DataModel::objectIdBytes(c.text), bytes);
            const auto key = DataModel::ObjectIdKey::ofText(c.text);
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ(key->bytes(), bytes);
            // This constructor gets a pointer without a length, so the string must hold all twelve
            // bytes.
            EXPECT_EQ(DataModel::ObjectIdKey(reinterpret_cast<const unsigned char*>(bytes.data())),
                      *key);
        }
        else
        {
            // Each converter refuses in its own way: an exception, an empty string or an empty
            // optional.
            EXPECT_THROW(DataModel::toObjectId(c.text), Poco::InvalidArgumentException);
            EXPECT_EQ(DataModel::objectIdBytes(c.text), "");
            EXPECT_FALSE(DataModel::ObjectIdKey::ofText(c.text).has_value());
        }
    }
}

TEST(ObjectIdKeyTest, KeysOrderAsTheIdsBytesDo)
{
    // Ids that differ in the first, a middle, the ninth and the last byte, with bytes of the
    // high bit set on either side.
    const std::vector<std::string> ids = {
        "000000000000000000000000", "00000000000000000000007f", "000000000000000000000080",
        "0000000000000000ff000000", "000000000000000100000000", "00000000ff00000000000000",
        "7fffffffffffffffffffffff", "800000000000000000000000", "ffffffffffffffffffffffff"};
    // Runs through all pairs in both directions, including each id with itself.
    for (std::size_t a = 0; a < ids.size(); ++a)
    {
        for (std::size_t b = 0; b < ids.size(); ++b)
        {
            SCOPED_TRACE(ids[a] + " " + ids[b]);
            const auto left = *DataModel::ObjectIdKey::ofText(ids[a]);
            const auto right = *DataModel::ObjectIdKey::ofText(ids[b]);
            // std::string compares its characters as unsigned, so the byte 80 sorts after 7f; a
            // key comparing signed values would fail here.
            EXPECT_EQ(left < right,
                      DataModel::objectIdBytes(ids[a]) < DataModel::objectIdBytes(ids[b]));
            EXPECT_EQ(left == right, a == b);
        }
    }
}

}  // namespace
