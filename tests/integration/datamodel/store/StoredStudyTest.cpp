#include <Poco/MongoDB/ObjectId.h>
#include <gtest/gtest.h>

#include <functional>

#include "mongo/PooledClient.h"
#include "tests/support/BsonDocuments.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/MongoStandIn.h"

namespace
{

using namespace DataModel::Cfg;
using DataModel::DataType;

// An empty item of the collection's class, registered in database, as the loaders make one.
std::shared_ptr<CollectionItem> emptyItemOf(const std::string& collection, Database& database)
{
    // The lambdas capture nothing and take the database at the call, so the one static map serves
    // any database. A collection without an entry makes at() throw std::out_of_range.
    static const std::map<std::string, std::function<std::shared_ptr<CollectionItem>(Database*)>>
        factories = {
            {"measurement", [](Database* db) { return Measurement::create(db); }},
            {"element", [](Database* db) { return ScheduleElement::create(db); }},
            {"schedule", [](Database* db) { return StudySchedule::create(db); }},
            {"scheduled-event", [](Database* db) { return ScheduledEvent::create(db); }},
            {"unscheduled-event", [](Database* db) { return UnscheduledEvent::create(db); }},
            {"study", [](Database* db) { return StudyInfo::create(db); }},
            {"version", [](Database* db) { return StudyVersion::create(db); }},
            {"widget", [](Database* db) { return Widget::create(db); }},
            {"audit-log", [](Database* db) { return AuditEntry::create(db); }},
        };
    return factories.at(collection)(&database);
}

class StoredStudy : public Testing::MongoStandInTest
{
protected:
    Testing::FixtureStudy fixture = Testing::buildFixtureStudy("Stored Study");
};

TEST_F(StoredStudy, EachCollectionHoldsItsItemsInTheirDocumentLayout)
{
    Mongo::PooledClient client(host(), port());
    ASSERT_TRUE(fixture.database->store(client));
    const std::string databaseName = fixture.database->name();
    EXPECT_EQ(databaseName, "STORED_STUDY");

    const auto samples = fixture.layoutSamples();
    for (const auto& item : samples)
    {
        const auto document = stored(databaseName, item->collection(), item->currentId());
        ASSERT_FALSE(document.isNull()) << item->collection();
        EXPECT_EQ(Testing::layout(*document, Testing::LayoutDepth::TopLevel),
                  Testing::fixtureLayouts().at(item->collection()))
            << item->collection();
    }

    // Every item is one document of its collection, and reads back into an item that writes the
    // same document again.
    std::map<std::string, std::size_t> counts;
    Database reread("Stored Study");
    for (const auto& item : fixture.allItems())
    {
        ++counts[item->collection()];
        const auto document = stored(databaseName, item->collection(), item->currentId());
        ASSERT_FALSE(document.isNull()) << item->collection() << " " << item->name();
        auto fresh = emptyItemOf(item->collection(), reread);
        fresh->fromMongoDB(*document);
        // The documents are compared as text, so the order of the fields counts as well as their
        // values.
        EXPECT_EQ(Testing::storedDocumentOf(*fresh).toString(), document->toString())
            << item->collection() << " " << item->name();
    }
    // The empty filter selects the whole collection, which catches documents that belong to no
    // item of the fixture.
    for (const auto& [collection, count] : counts)
    {
        EXPECT_EQ(client.find(databaseName, collection, Poco::MongoDB::Document()).size(), count)
            << collection;
    }
    // Nine matches the entries of the factory map in emptyItemOf; a fixture without items of some
    // class would leave that class untested.
    EXPECT_EQ(counts.size(), 9u);
}

}  // namespace
