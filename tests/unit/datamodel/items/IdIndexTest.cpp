#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "datamodel/IdIndex.h"

namespace
{

using DataModel::Cfg::IdIndex;

constexpr std::size_t none = IdIndex::none;

// A list's ids by position, and an index that reads them.
struct IndexedIds
{
    std::vector<std::string> ids;
    IdIndex index{[this](std::size_t position) -> const std::string& { return ids[position]; }};

    // Adds id at the end as a list does: kept only when the index takes it.
    bool add(const std::string& id)
    {
        ids.push_back(id);
        if (index.insertIfNew(id, ids.size() - 1))
            return true;
        ids.pop_back();
        return false;
    }
    // Gives the item at position another id, as an item does: the id first, then the index.
    void changeId(std::size_t position, const std::string& id)
    {
        const std::string old = ids[position];
        ids[position] = id;
        index.erase(old, position);
        index.insert(id, position);
    }
};

// An object id's text as a process makes them: one timestamp, an increasing counter.
std::string objectIdText(unsigned counter)
{
    char text[25];
    std::snprintf(text, sizeof text, "65a1b2c3d4e5f6a7b8%06x", counter & 0xFFFFFFu);
    return text;
}

// The first count ids "x<n>" whose home is slot home in a fresh index (16 slots).
std::vector<std::string> idsAtHome(std::size_t home, std::size_t count)
{
    std::vector<std::string> found;
    for (unsigned i = 0; found.size() < count; ++i)
    {
        const std::string id = "x" + std::to_string(i);
        if ((IdIndex::hash(id) & 15) == home)
            found.push_back(id);
    }
    return found;
}

TEST(IdIndexTest, GrowthPastSeveralResizesKeepsEveryId)
{
    const struct
    {
        const char* name;
        std::string (*id)(unsigned);
    } cases[] = {
        {"object ids", objectIdText},
        {"short decimal texts", [](unsigned i) { return std::to_string(i); }},
        {"long texts sharing a prefix",
         [](unsigned i) { return std::string(40, 'p') + std::to_string(i); }},
    };
    constexpr unsigned count = 5000;  // 16 slots grow to 16384
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        IndexedIds list;
        for (unsigned i = 0; i < count; ++i)
            ASSERT_TRUE(list.add(c.id(i)));
        EXPECT_EQ(list.index.size(), count);
        for (unsigned i = 0; i < count; ++i)
        {
            ASSERT_EQ(list.index.first(c.id(i)), i);
            ASSERT_FALSE(list.add(c.id(i)));
        }
        EXPECT_EQ(list.index.size(), count);
        EXPECT_EQ(list.index.first(c.id(count)), none);
        list.index.clear();
        EXPECT_EQ(list.index.size(), 0u);
        EXPECT_EQ(list.index.first(c.id(0)), none);
    }
}

TEST(IdIndexTest, SharedIdsAreFoundAtTheirLowestPosition)
{
    // Steps on a list of five items "a" to "e": a change gives the item at a position another
    // id; first is then asked for "a".
    const struct
    {
        const char* name;
        std::vector<std::pair<std::size_t, std::string>> changes;
        std::size_t first;
    } cases[] = {
        {"a later item takes the id", {{3, "a"}}, 0},
        {"the first item leaves the id", {{3, "a"}, {0, "z"}}, 3},
        {"later items take it in falling order", {{0, "z"}, {4, "a"}, {2, "a"}}, 2},
        {"later items take it in rising order", {{0, "z"}, {2, "a"}, {4, "a"}}, 2},
        {"the first leaves, then comes back", {{2, "a"}, {0, "z"}, {0, "a"}}, 0},
        {"every holder leaves", {{2, "a"}, {0, "z"}, {2, "y"}}, none},
        {"an item changes back and forth", {{1, "a"}, {1, "b"}, {1, "a"}, {0, "b"}}, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        IndexedIds list;
        for (const char* id : {"a", "b", "c", "d", "e"})
            ASSERT_TRUE(list.add(id));
        for (const auto& [position, id] : c.changes)
            list.changeId(position, id);
        EXPECT_EQ(list.index.first("a"), c.first);
        EXPECT_EQ(list.add("a"), c.first == none);
    }
}

TEST(IdIndexTest, ErasingInsideAProbeRunKeepsTheLaterEntriesFindable)
{
    // A run of five entries from the last slot, wrapping to the start: three at home in the
    // last slot, one at home where it stands (the second slot, which must not move before its
    // home) and one at home in the first slot. Each is erased in turn from a fresh index.
    const std::vector<std::string> last = idsAtHome(15, 3);
    const std::vector<std::string> run = {last[0], last[1], idsAtHome(1, 1)[0], last[2],
                                          idsAtHome(0, 1)[0]};
    for (std::size_t erased = 0; erased < run.size(); ++erased)
    {
        SCOPED_TRACE(run[erased]);
        IndexedIds list;
        for (const auto& id : run)
            ASSERT_TRUE(list.add(id));
        list.index.erase(run[erased], erased);
        EXPECT_EQ(list.index.first(run[erased]), none);
        for (std::size_t i = 0; i < run.size(); ++i)
        {
            if (i != erased)
            {
                EXPECT_EQ(list.index.first(run[i]), i);
            }
        }
        EXPECT_TRUE(list.index.insertIfNew(run[erased], erased));
        EXPECT_EQ(list.index.first(run[erased]), erased);
    }
}

TEST(IdIndexTest, ErasingTakesTheIdThePositionWasIndexedUnder)
{
    IndexedIds list;
    ASSERT_TRUE(list.add("a"));
    ASSERT_TRUE(list.add("b"));
    list.index.erase("b", 0);  // position 0 is not indexed under "b"
    list.index.erase("c", 1);
    EXPECT_EQ(list.index.first("a"), 0u);
    EXPECT_EQ(list.index.first("b"), 1u);
    list.ids[1] = "c";  // the item's id changed before the index is told
    list.index.erase("b", 1);
    EXPECT_EQ(list.index.first("b"), none);
    EXPECT_EQ(list.index.first("c"), none);
    EXPECT_EQ(list.index.size(), 1u);
}

// The index against a plain model under a long random sequence of adds, id changes and
// erasures, over a small set of ids (many shared) and a large one (many resizes).
TEST(IdIndexTest, AgreesWithAMultimapUnderRandomOperations)
{
    const std::vector<std::string> odd = {"",
                                          "-",
                                          "not hex at all",
                                          std::string(3, '\0'),
                                          std::string(100, 'q'),
                                          "65A1B2C3D4E5F6A7B8000000"};
    for (const unsigned poolSize : {6u, 40u, 3000u})
    {
        SCOPED_TRACE(poolSize);
        std::vector<std::string> pool = odd;
        for (unsigned i = 0; pool.size() < poolSize; ++i)
            pool.push_back(objectIdText(i));
        std::mt19937 random(poolSize);
        const auto pick = [&](std::size_t size) { return std::size_t(random() % size); };

        IndexedIds list;
        std::multimap<std::string, std::size_t> model;
        std::vector<std::size_t> indexed;  // the positions in the index
        const auto modelFirst = [&](const std::string& id)
        {
            std::size_t first = none;
            for (auto [it, end] = model.equal_range(id); it != end; ++it)
                first = std::min(first, it->second);
            return first;
        };
        const auto modelErase = [&](const std::string& id, std::size_t position)
        {
            for (auto [it, end] = model.equal_range(id); it != end; ++it)
            {
                if (it->second == position)
                {
                    model.erase(it);
                    return;
                }
            }
        };
        for (int step = 0; step < 6000; ++step)
        {
            const unsigned operation = indexed.empty() ? 0 : random() % 4;
            const std::string& id = pool[pick(pool.size())];
            if (operation <= 1)
            {
                const bool isNew = modelFirst(id) == none;
                ASSERT_EQ(list.add(id), isNew) << step;
                if (isNew)
                {
                    model.emplace(id, list.ids.size() - 1);
                    indexed.push_back(list.ids.size() - 1);
                }
            }
            else
            {
                const std::size_t which = pick(indexed.size());
                const std::size_t position = indexed[which];
                modelErase(list.ids[position], position);
                if (operation == 2)
                {
                    list.changeId(position, id);
                    model.emplace(id, position);
                }
                else
                {
                    list.index.erase(list.ids[position], position);
                    indexed.erase(indexed.begin() + std::ptrdiff_t(which));
                }
            }
            ASSERT_EQ(list.index.size(), model.size()) << step;
            if (poolSize < 100 || step % 500 == 0)
            {
                for (const auto& each : pool)
                    ASSERT_EQ(list.index.first(each), modelFirst(each)) << step << " " << each;
            }
        }
    }
}

TEST(IdIndexTest, EveryByteOfAnIdFeedsItsHash)
{
    // Pairs of ids that differ in one byte or in length only.
    const std::string id = objectIdText(1);
    const struct
    {
        std::string one, other;
    } cases[] = {
        {id, "7" + id.substr(1)},
        {id, id.substr(0, 7) + "0" + id.substr(8)},
        {id, id.substr(0, 8) + "0" + id.substr(9)},
        {id, id.substr(0, 23) + "2"},
        {id + "a", id + "b"},
        {"abcdefghij", "abcdefghiJ"},
        {"", std::string(1, '\0')},
        {std::string(1, '\0'), std::string(2, '\0')},
    };
    for (const auto& c : cases)
        EXPECT_NE(IdIndex::hash(c.one), IdIndex::hash(c.other)) << c.one << " / " << c.other;

    // Ids of one process (one timestamp, an increasing counter) spread over the low bits, which
    // pick a slot: about as many distinct slots of 65536 as random numbers would take (17,200).
    std::set<std::uint64_t> slots;
    for (unsigned counter = 0; counter < 20000; ++counter)
        slots.insert(IdIndex::hash(objectIdText(counter)) & 0xFFFF);
    EXPECT_GT(slots.size(), 16500u);
}

}  // namespace
