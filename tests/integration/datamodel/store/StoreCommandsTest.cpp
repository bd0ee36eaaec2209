#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "datamodel/Database.h"
#include "datamodel/StudyVersion.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/ItemByItemStore.h"
#include "tests/support/MongoStandIn.h"

namespace
{

using DataModel::Cfg::CollectionItem;
using DataModel::Cfg::Database;

const std::string kReference = "REFERENCE";

class StoreCommandsTest : public Testing::MongoStandInTest
{
protected:
    // The commands sent since the last call, by collection, in the order sent.
    static std::map<std::string, std::vector<std::string>> commandsByCollection(
        const std::string& database)
    {
        std::map<std::string, std::vector<std::string>> commands;
        for (const auto& logged : standIn().takeCommandLog())
        {
            EXPECT_EQ(logged.database, database) << logged.command;
            commands[logged.collection].push_back(logged.command);
        }
        return commands;
    }

    // The same commands for every collection of database's items.
    static std::map<std::string, std::vector<std::string>> eachCollection(
        const Database& database, const std::vector<std::string>& commands)
    {
        std::vector<std::shared_ptr<CollectionItem>> items;
        database.allItems(items);
        std::map<std::string, std::vector<std::string>> expected;
        for (const auto& item : items)
            expected[item->collection()] = commands;
        return expected;
    }

    // What pymongo (tests/support/same_documents.py) finds comparing two databases. Started
    // through popen: Poco::Process closes every possible descriptor first, which takes long
    // where the limit of open files is high.
    static std::string compared(const std::string& database, const std::string& other)
    {
        const std::string command = Testing::StandInProcess::python() + " '" +
                                    Testing::StandInProcess::sourceDir() +
                                    "/tests/support/same_documents.py' " + std::to_string(port()) +
                                    " " + database + " " + other;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return "cannot run " + command;
        std::string text;
        char buffer[4096];
        while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, read);
        const int status = pclose(pipe);
        return status == 0 ? text : "exit " + std::to_string(status) + ": " + text;
    }

    static std::string same(std::size_t documents, std::size_t collections)
    {
        return std::to_string(documents) + " documents in " + std::to_string(collections) +
               " collections are the same\n";
    }
};

TEST_F(StoreCommandsTest, AFewCommandsPerCollectionWriteWhatTheItemByItemStoreWrote)
{
    const struct
    {
        const char* name;
        std::function<std::shared_ptr<Database>()> build;
        // Then store it once more with one item more.
        bool grows;
    } studies[] = {
        {"fixture study", [] { return Testing::buildFixtureStudy().database; }, true},
        {"10 items", [] { return Testing::buildStudyOfSize(10); }, false},
        {"100 items", [] { return Testing::buildStudyOfSize(100); }, false},
        {"1000 items", [] { return Testing::buildStudyOfSize(1000); }, false},
    };
    for (const auto& study : studies)
    {
        SCOPED_TRACE(study.name);
        standIn().reset();
        const auto database = study.build();
        const std::string name = database->name();
        std::vector<std::shared_ptr<CollectionItem>> items;
        database->allItems(items);
        auto client = this->client();

        // A new study: one read of the stored ids and one insert per collection.
        ASSERT_TRUE(Testing::storeItemByItem(client, *database, kReference));
        standIn().takeCommandLog();
        ASSERT_TRUE(database->store(client));
        EXPECT_EQ(commandsByCollection(name), eachCollection(*database, {"find", "insert"}));
        EXPECT_EQ(compared(name, kReference), same(items.size(), 9));

        // Again, every item changed: one read and one update per collection.
        for (const auto& item : items)
            item->setDescription(item->description() + " (changed)");
        ASSERT_TRUE(Testing::storeItemByItem(client, *database, kReference));
        standIn().takeCommandLog();
        ASSERT_TRUE(database->store(client));
        EXPECT_EQ(commandsByCollection(name), eachCollection(*database, {"find", "update"}));
        EXPECT_EQ(compared(name, kReference), same(items.size(), 9));

        if (!study.grows)
            continue;
        // With a new audit entry of the version: its collection takes both.
        auto version = database->studyVersion();
        version->addNamedAuditEntry("alice", "checked");
        ASSERT_TRUE(Testing::storeItemByItem(client, *database, kReference));
        standIn().takeCommandLog();
        ASSERT_TRUE(database->store(client));
        auto expected = eachCollection(*database, {"find", "update"});
        expected["audit-log"] = {"find", "insert", "update"};
        EXPECT_EQ(commandsByCollection(name), expected);
        EXPECT_EQ(compared(name, kReference), same(items.size() + 1, 9));
    }
}

}  // namespace
