#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "datamodel/Database.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/ObjectId.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudyVersion.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/JsonText.h"
#include "tests/support/LinkedIds.h"
#include "tests/support/MongoStandIn.h"

namespace
{

using namespace DataModel::Cfg;

class CopyStoredStudyTest : public Testing::MongoStandInTest
{
protected:
    // Every stored document of the study database, as text by "<collection>/<id>".
    std::map<std::string, std::string> storedDocuments(const std::string& database)
    {
        std::map<std::string, std::string> documents;
        for (const auto& collection : Database::collectionOrder)
        {
            for (const auto& document : all(database, collection))
            {
                const auto& id = document->get<Poco::MongoDB::ObjectId::Ptr>("_id");
                // The collection is part of the key, so equal ids in different collections stay
                // separate entries.
                documents[collection + "/" + DataModel::objectIdText(*id)] = document->toString();
            }
        }
        return documents;
    }
};

TEST_F(CopyStoredStudyTest, AStoredCopyLoadsBackLinkedOnlyToItselfAndLeavesTheSourceAlone)
{
    auto fixture = Testing::buildFixtureStudy();
    MongoConnection connection(host(), static_cast<int>(port()));
    ASSERT_TRUE(connection.storeDatabase(*fixture.database));
    const std::string databaseName = fixture.database->name();
    const auto sourceDocuments = storedDocuments(databaseName);
    // Taken before cloning, so that a clone that rewires the source's in-memory objects shows up
    // as a changed text at the end.
    const std::string conditionBefore =
        Testing::jsonText(fixture.defaultWidgets[DataModel::DataType::ENUM]->condition()->object());

    const auto copy = Database::clone(*fixture.database);
    ASSERT_TRUE(connection.storeDatabase(*copy));
    const auto copiedVersion = copy->studyVersion();
    ASSERT_TRUE(copiedVersion);

    // Starts without items, so what the checks find in it was put there by the import and not left
    // over from the clone.
    Database reloaded(databaseName);
    auto version = StudyVersion::create(&reloaded);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(connection.importVersionById(*version, copiedVersion->currentId()));
    testing::internal::GetCapturedStdout();

    // Everything the copy holds came back, and every link of it names an item of the copy.
    std::vector<std::shared_ptr<CollectionItem>> items;
    reloaded.allItems(items);
    // The import starts at the version, so the study item above it is not loaded: a source of 10
    // items gives 9 here.
    EXPECT_EQ(items.size(), Testing::itemIds(*fixture.database).size() - 1) << "all but the study";
    const auto reloadedIds = Testing::itemIds(reloaded);
    const auto sourceIds = Testing::itemIds(*fixture.database);
    std::size_t links = 0;
    for (const auto& item : items)
    {
        EXPECT_EQ(sourceIds.count(item->currentId()), 0u);
        // A set, so an id that one item links to several times counts once.
        std::set<std::string> linked;
        Testing::collectLinkedIds(Testing::storedDocumentOf(*item), linked);
        links += linked.size();
        for (const auto& id : linked)
            EXPECT_EQ(reloadedIds.count(id), 1u) << item->collection() << " links to " << id;
    }

    // Without this the link checks would pass even if no links were collected; 9 items need at
    // least 10 links.
    EXPECT_GT(links, items.size());

    // The source's stored documents are all still there, unchanged, beside the copy's.
    const auto afterwards = storedDocuments(databaseName);
    // Had the copy reused the source's ids, its documents would share their keys and the total
    // would fall short of double.
    EXPECT_EQ(afterwards.size(), 2 * sourceDocuments.size());
    for (const auto& [key, text] : sourceDocuments)
    {
        // Must stop the test on a missing key, because at() would throw on the next line.
        ASSERT_EQ(afterwards.count(key), 1u) << key;
        EXPECT_EQ(afterwards.at(key), text) << key;
    }
    EXPECT_EQ(
        Testing::jsonText(fixture.defaultWidgets[DataModel::DataType::ENUM]->condition()->object()),
        conditionBefore);

    // The study item was copied but not remapped: it names the source's version.
    Database studies(databaseName);
    auto copiedStudy = StudyInfo::create(&studies);
    std::string error;
    ASSERT_TRUE(connection.loadItemById(*copiedStudy,
                                        copy->findStudyInfoByName("Fixture Study")->id(), error))
        << error;
    EXPECT_EQ(copiedStudy->versionIds(), std::vector<std::string>{fixture.version->currentId()});
}

}  // namespace
