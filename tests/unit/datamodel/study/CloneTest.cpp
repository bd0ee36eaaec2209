/*
 * Clones a fixture database and checks both sides. The source must keep its stored texts, and the
 * copied items must belong to the copy, carry ids the source does not use and link to ids within
 * the copy. The study item is the exception: it still names the source's versions.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "datamodel/Database.h"
#include "datamodel/StudyInfo.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/JsonText.h"
#include "tests/support/LinkedIds.h"

namespace
{

using namespace DataModel::Cfg;

TEST(CloneTest, EveryLinkOfTheCopyPointsIntoTheCopyAndTheSourceStaysAsItWas)
{
    auto fixture = Testing::buildFixtureStudy();
    // Texts and ids are taken before the clone, so a change made to the source while cloning
    // shows.
    const auto sourceTexts = Testing::storedTexts(*fixture.database);
    const auto sourceIds = Testing::itemIds(*fixture.database);
    const std::string conditionBefore =
        Testing::jsonText(fixture.scheduledEvents[2]->condition()->object());

    const auto copy = Database::clone(*fixture.database);

    EXPECT_EQ(copy->name(), fixture.database->name());
    EXPECT_EQ(Testing::storedTexts(*fixture.database), sourceTexts);
    EXPECT_EQ(Testing::jsonText(fixture.scheduledEvents[2]->condition()->object()),
              conditionBefore);

    std::vector<std::shared_ptr<CollectionItem>> copies;
    copy->allItems(copies);
    ASSERT_EQ(copies.size(), sourceIds.size());
    const auto copyIds = Testing::itemIds(*copy);
    ASSERT_EQ(copyIds.size(), copies.size()) << "every copy has an id of its own";
    std::size_t links = 0;
    for (const auto& item : copies)
    {
        EXPECT_EQ(item->database(), copy.get());
        EXPECT_EQ(sourceIds.count(item->currentId()), 0u) << item->collection();
        std::set<std::string> linked;
        Testing::collectLinkedIds(Testing::storedDocumentOf(*item), linked);
        // The study item's links lead to version ids of the source, which copyIds does not
        // contain.
        if (item->collection() == StudyInfo::collectionName)
            continue;
        links += linked.size();
        for (const auto& id : linked)
            EXPECT_EQ(copyIds.count(id), 1u) << item->collection() << " links to " << id;
    }

    // Without links the loop above would pass and check nothing, so more than one per item on
    // average is required.
    EXPECT_GT(links, copies.size());

    // The study item keeps naming the source's version.
    auto study = copy->findStudyInfoByName(fixture.study->name());
    ASSERT_TRUE(study);
    EXPECT_NE(study->currentId(), fixture.study->currentId());
    EXPECT_EQ(study->versionIds(), fixture.study->versionIds());
}

}  // namespace
