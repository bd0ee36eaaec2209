#include <Poco/Exception.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/ObjectId.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "mongo/BsonCodec.h"
#include "mongo/ClientPool.h"
#include "mongo/PooledClient.h"
#include "mongo/PrimaryReads.h"
#include "mongo/UnconfirmedWrites.h"
#include "tests/support/AllTypesDocument.h"
#include "tests/support/BsonDocuments.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MongoStandIn.h"
#include "tests/support/TestCertificates.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator count (sanitizer/allocator_interface.h, which GCC does not install).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace
{

using Mongo::PooledClient;
using Poco::MongoDB::Array;
using Poco::MongoDB::Document;
using Poco::MongoDB::ObjectId;

const std::string db = "STUDY_1";

Document byId(const std::string& hex)
{
    Document filter;
    filter.add("_id", ObjectId::Ptr(new ObjectId(hex)));
    return filter;
}

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

using PooledClientTest = Testing::MongoStandInTest;

TEST_F(PooledClientTest, EveryTypeRoundTripsByteForByte)
{
    const Document original = Testing::allTypesDocument();
    ASSERT_TRUE(client().insert(db, "widget", original).succeeded());

    Document::Ptr stored = client().findOne(db, "widget", byId(Testing::idHex));
    ASSERT_FALSE(stored.isNull());
    EXPECT_EQ(Mongo::BsonCodec::encode(*stored), Mongo::BsonCodec::encode(original));
    EXPECT_EQ(Testing::elementNames(*stored->get<Array::Ptr>("links")),
              (std::vector<std::string>{"0000000000", "0000000001"}));
}

TEST_F(PooledClientTest, UpsertInsertsThenReplaces)
{
    const std::string id = "5f1a2b3c4d5e6f7a8b9c0d1e";
    Document first;
    first.add("_id", ObjectId::Ptr(new ObjectId(id))).add("name", "a").add("old", 1);
    Mongo::WriteResult inserted =
        client().update(db, "study", byId(id), first, Mongo::UPDATE_UPSERT);
    ASSERT_TRUE(inserted.succeeded()) << inserted.errorMessage;
    EXPECT_EQ(inserted.upserted, 1);
    EXPECT_EQ(inserted.matched, 0);
    ASSERT_FALSE(inserted.upsertedId.isNull());
    EXPECT_EQ(inserted.upsertedId->toString(), id);

    Document second;
    second.add("_id", ObjectId::Ptr(new ObjectId(id))).add("name", "b");
    Mongo::WriteResult replaced =
        client().update(db, "study", byId(id), second, Mongo::UPDATE_UPSERT);
    ASSERT_TRUE(replaced.succeeded()) << replaced.errorMessage;
    EXPECT_EQ(replaced.upserted, 0);
    EXPECT_EQ(replaced.matched, 1);
    EXPECT_EQ(replaced.modified, 1);

    std::vector<Document::Ptr> all = client().find(db, "study", Document());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(Mongo::BsonCodec::encode(*all[0]), Mongo::BsonCodec::encode(second));
}

TEST_F(PooledClientTest, SetAndPullChangeTheStoredDocument)
{
    const std::string id = "5f1a2b3c4d5e6f7a8b9c0d1f";
    Document doc = byId(id);
    doc.add("name", "before");
    Array::Ptr widgets = new Array;
    widgets->add("0",
                 Document::Ptr(new Document(Document().add("id", "w1").add("type", "widget"))));
    widgets->add("1",
                 Document::Ptr(new Document(Document().add("id", "w2").add("type", "widget"))));
    doc.add("_widgets", widgets);
    ASSERT_TRUE(client().insert(db, "unscheduled-event", doc).succeeded());

    Document set;
    set.addNewDocument("$set").add("name", "after").add("edc-information.occas-nr", "7");
    EXPECT_TRUE(client().update(db, "unscheduled-event", byId(id), set).succeeded());
    Document pull;
    pull.addNewDocument("$pull").addNewDocument("_widgets").add("id", "w1");
    Mongo::WriteResult pulled = client().update(db, "unscheduled-event", byId(id), pull);
    EXPECT_TRUE(pulled.succeeded());
    EXPECT_EQ(pulled.modified, 1);

    Document::Ptr stored = client().findOne(db, "unscheduled-event", byId(id));
    ASSERT_FALSE(stored.isNull());
    EXPECT_EQ(stored->get<std::string>("name"), "after");
    EXPECT_EQ(stored->get<Document::Ptr>("edc-information")->get<std::string>("occas-nr"), "7");
    Array::Ptr left = stored->get<Array::Ptr>("_widgets");
    ASSERT_EQ(left->size(), 1u);
    const Document& leftDocument = *left;  // the remaining element's name is the server's choice
    EXPECT_EQ(leftDocument.get<Document::Ptr>(Testing::elementNames(*left).front())
                  ->get<std::string>("id"),
              "w2");

    // A $pull on a field that is not an array is the server's write error.
    Document badPull;
    badPull.addNewDocument("$pull").add("name", "x");
    Mongo::WriteResult refused = client().update(db, "unscheduled-event", byId(id), badPull);
    EXPECT_FALSE(refused.succeeded());
    EXPECT_TRUE(refused.hasWriteError);
    EXPECT_FALSE(refused.errorMessage.empty());
}

TEST_F(PooledClientTest, DeletesOneOrAllMatches)
{
    std::vector<Document::Ptr> docs;
    for (int i = 0; i < 3; ++i)
        docs.push_back(new Document(Document().add("study", "s").add("i", i)));
    docs.push_back(new Document(Document().add("study", "other")));
    ASSERT_EQ(client().insert(db, "audit-log", docs).n, 4);
    EXPECT_TRUE(client().insert(db, "audit-log", std::vector<Document::Ptr>()).succeeded());

    Document filter;
    filter.add("study", "s");
    EXPECT_EQ(client().remove(db, "audit-log", filter, Mongo::DeleteScope::OneMatch).n, 1);
    EXPECT_EQ(client().find(db, "audit-log", filter).size(), 2u);
    Mongo::WriteResult all = client().remove(db, "audit-log", filter);
    EXPECT_TRUE(all.succeeded());
    EXPECT_EQ(all.n, 2);
    EXPECT_EQ(client().find(db, "audit-log", filter).size(), 0u);
    EXPECT_EQ(client().find(db, "audit-log", Document()).size(), 1u);
}

TEST_F(PooledClientTest, FindFollowsTheCursorBeyondOneBatch)
{
    std::vector<Document::Ptr> docs;
    for (int i = 0; i < 250; ++i)
        docs.push_back(new Document(Document().add("i", i).add("pad", std::string(100, 'x'))));
    ASSERT_TRUE(client().insert(db, "widget", docs).succeeded());

    Mongo::FindOptions batches;
    batches.batchSize = 30;
    std::vector<Document::Ptr> all = client().find(db, "widget", Document(), batches);
    ASSERT_EQ(all.size(), 250u);
    for (int i = 0; i < 250; ++i)
        ASSERT_EQ(all[i]->get<int>("i"), i);

    Mongo::FindOptions page;
    page.sort = new Document(Document().add("i", -1));
    page.skip = 10;
    page.limit = 3;
    page.batchSize = 2;
    page.projection = new Document(Document().add("i", 1).add("_id", 0));
    std::vector<Document::Ptr> some = client().find(db, "widget", Document(), page);
    ASSERT_EQ(some.size(), 3u);
    EXPECT_EQ(some[0]->get<int>("i"), 239);
    EXPECT_EQ(some[2]->get<int>("i"), 237);
    EXPECT_EQ(Testing::elementNames(*some[0]), std::vector<std::string>{"i"});

    Mongo::FindOptions first;
    first.batchSize = 20;
    first.singleBatch = true;
    EXPECT_EQ(client().find(db, "widget", Document(), first).size(), 20u);

    // findEach hands over the same documents one at a time; a throw from the visit ends it.
    std::vector<int> visited;
    client().findEach(
        db, "widget", Document(),
        [&](const Document::Ptr& doc) { visited.push_back(doc->get<int>("i")); }, batches);
    ASSERT_EQ(visited.size(), 250u);
    EXPECT_EQ(visited.back(), 249);
    EXPECT_THROW(client().findEach(db, "widget", Document(),
                                   [](const Document::Ptr&) { throw Poco::DataException("stop"); }),
                 Poco::DataException);
    EXPECT_EQ(client().find(db, "widget", Document(), first).size(), 20u);
}

TEST_F(PooledClientTest, ListsAndDropsDatabases)
{
    ASSERT_TRUE(client().insert("ALPHA", "study", Document().add("name", "a")).succeeded());
    ASSERT_TRUE(client().insert("ALPHA", "version", Document().add("name", "v")).succeeded());

    EXPECT_TRUE(contains(client().listDatabaseNames(), "ALPHA"));
    std::vector<std::string> collections = client().listCollectionNames("ALPHA");
    std::sort(collections.begin(), collections.end());
    EXPECT_EQ(collections, (std::vector<std::string>{"study", "version"}));
    Document::Ptr raw = client().listCollections("ALPHA");
    EXPECT_EQ(raw->get<Document::Ptr>("cursor")->get<Array::Ptr>("firstBatch")->size(), 2u);

    Document::Ptr dropped = client().dropDatabase("ALPHA");
    EXPECT_TRUE(PooledClient::isOk(*dropped));
    EXPECT_FALSE(contains(client().listDatabaseNames(), "ALPHA"));
    EXPECT_TRUE(client().listCollectionNames("ALPHA").empty());
}

TEST_F(PooledClientTest, InjectedFailuresCarryTheServerText)
{
    struct Case
    {
        bool writeError;
        bool hasWriteError;
        bool ok;
    };
    for (const Case c : {Case{true, true, true}, Case{false, false, false}})
    {
        standIn().failCommand(
            "update",
            {.errmsg = "Document failed validation", .code = 121, .writeError = c.writeError});
        Document set;
        set.addNewDocument("$set").add("name", "x");
        Mongo::WriteResult failed =
            client().update(db, "study", Document(), set, Mongo::UPDATE_UPSERT);
        EXPECT_FALSE(failed.succeeded());
        EXPECT_EQ(failed.ok, c.ok);
        EXPECT_EQ(failed.hasWriteError, c.hasWriteError);
        EXPECT_EQ(failed.errorMessage, "Document failed validation");
        EXPECT_EQ(failed.errorCode, 121);
        EXPECT_TRUE(
            client().update(db, "study", Document(), set, Mongo::UPDATE_UPSERT).succeeded());
    }

    standIn().failCommand("find",
                          {.errmsg = "not authorized on STUDY_1", .code = 13, .writeError = false});
    try
    {
        client().find(db, "study", Document());
        ADD_FAILURE() << "a failed find returned";
    }
    catch (const Mongo::ServerException& e)
    {
        EXPECT_NE(e.message().find("not authorized on STUDY_1"), std::string::npos) << e.message();
        EXPECT_EQ(e.code(), 13);
    }
}

// A stand-in that announces small limits (4 statements per write command, 4 KB of BSON per
// command), so that bulk writes split without sending much.
class BulkWriteTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        small_ = std::make_unique<Testing::MongoStandIn>(
            std::vector<std::string>{"--max-write-batch", "4", "--max-bson-size", "4096"});
    }
    static void TearDownTestSuite() { small_.reset(); }
    void SetUp() override
    {
        if (!small_->running())
            small_->restart();
        small_->reset();
    }

    static Testing::MongoStandIn& small() { return *small_; }

    // Ten inserts (ids 1 to 10, each with a text of `size` bytes under a dotted key), $set on 1
    // and 2 and an upsert of 11, then the removal of 3 and 4.
    static std::vector<Mongo::WriteStatement> statements(std::size_t size)
    {
        using Testing::MongoStandInTest;
        std::vector<Mongo::WriteStatement> all;
        for (int i = 1; i <= 10; ++i)
        {
            Document::Ptr document = MongoStandInTest::withId(MongoStandInTest::oid(i));
            document->add("a.b", std::string(size, 'x'));
            all.push_back(Mongo::WriteStatement::insert(document));
        }
        for (int i : {1, 2, 11})
        {
            Document::Ptr change = new Document;
            change->addNewDocument("$set").add("n", i);
            all.push_back(Mongo::WriteStatement::update(
                MongoStandInTest::withId(MongoStandInTest::oid(i)), change,
                i == 11 ? Mongo::UPDATE_UPSERT : Mongo::UPDATE_DEFAULT));
        }
        for (int i : {3, 4})
            all.push_back(
                Mongo::WriteStatement::remove(MongoStandInTest::withId(MongoStandInTest::oid(i))));
        return all;
    }

    static std::vector<int> statementCounts(const std::string& command)
    {
        std::vector<int> counts;
        for (const auto& logged : small().takeCommandLog())
        {
            if (logged.command == command || command.empty())
                counts.push_back(logged.statements);
        }
        return counts;
    }

private:
    static inline std::unique_ptr<Testing::MongoStandIn> small_;
};

TEST_F(BulkWriteTest, OneCommandPerRunOfAKindSplitByTheServersLimits)
{
    using Logged = Testing::MongoStandIn::LoggedCommand;
    const struct
    {
        std::size_t size;
        std::vector<int> inserts;
    } cases[] = {{10, {4, 4, 2}}, {1500, {2, 2, 2, 2, 2}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        small().reset();
        const auto all = statements(c.size);
        const Mongo::BulkWriteResult result = small().client().bulkWrite(db, "widget", all);
        EXPECT_TRUE(result.succeeded()) << result.failures.front().errorMessage;
        EXPECT_EQ(result.inserted, 10);
        EXPECT_EQ(result.matched, 2);
        EXPECT_EQ(result.modified, 2);
        EXPECT_EQ(result.upserted, 1);
        EXPECT_EQ(result.upsertedStatements, std::vector<std::size_t>{12});
        EXPECT_EQ(result.removed, 2);

        std::vector<Logged> expected;
        for (int n : c.inserts)
            expected.push_back({"insert", db, "widget", n});
        expected.push_back({"update", db, "widget", 3});
        expected.push_back({"delete", db, "widget", 2});
        EXPECT_EQ(small().takeCommandLog(), expected);
        EXPECT_EQ(result.commands, expected.size());
        // Stored as written, the dotted key too, in the order of the statements.
        const auto stored = small().all(db, "widget");
        ASSERT_EQ(stored.size(), 9u);
        EXPECT_EQ(Mongo::BsonCodec::encode(*stored[2]), Mongo::BsonCodec::encode(*all[4].document));
    }
    small().takeCommandLog();
    EXPECT_TRUE(small().client().bulkWrite(db, "widget", {}).succeeded());
    EXPECT_TRUE(small().takeCommandLog().empty());
}

TEST_F(BulkWriteTest, AFailureCostsOnlyWhatTheServerDidNotApply)
{
    // Built field by field: g++ 12 warns of an uninitialised string when optimising a braced
    // Failure inside the braced table.
    const auto expectedFailure = [](std::size_t first, std::size_t count, const char* message,
                                    int code, bool connectionLost = false)
    {
        Mongo::BulkWriteResult::Failure expected;
        expected.first = first;
        expected.count = count;
        expected.errorMessage = message;
        expected.errorCode = code;
        expected.connectionLost = connectionLost;
        return expected;
    };
    const struct
    {
        const char* name;
        std::function<void()> inject;
        Mongo::BulkWriteResult::Failure failure;
        // The statements of the commands sent, and the documents stored at the end.
        std::vector<int> commands;
        std::size_t stored;
    } cases[] = {
        // The second statement of the second insert command: the next command starts after it.
        {"statement",
         []
         {
             small().failCommand(
                 "insert",
                 {.errmsg = "E11000 duplicate key", .code = 11000, .after = 1, .statement = 1});
         },
         expectedFailure(5, 1, "E11000 duplicate key", 11000),
         {4, 4, 4, 3, 2},
         8},
        {"command",
         [] {
             small().failCommand("update",
                                 {.errmsg = "not primary", .code = 10107, .writeError = false});
         },
         expectedFailure(10, 3, "not primary", 10107),
         {4, 4, 2, 3, 2},
         8},
        {"server gone", [] { small().stop(); }, expectedFailure(0, 15, "", 0, true), {}, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetUp();
        c.inject();
        const Mongo::BulkWriteResult result =
            small().client().bulkWrite(db, "widget", statements(10));
        ASSERT_EQ(result.failures.size(), 1u);
        const auto& failure = result.failures.front();
        EXPECT_EQ(failure.first, c.failure.first);
        EXPECT_EQ(failure.count, c.failure.count);
        EXPECT_EQ(failure.connectionLost, c.failure.connectionLost);
        EXPECT_NE(failure.errorMessage.find(c.failure.errorMessage), std::string::npos)
            << failure.errorMessage;
        if (!c.failure.connectionLost)
        {
            EXPECT_EQ(failure.errorCode, c.failure.errorCode);
        }
        if (small().running())
        {
            EXPECT_EQ(statementCounts(""), c.commands);
            EXPECT_EQ(small().all(db, "widget").size(), c.stored);
        }
    }
}

// The primary applied the write but could not confirm its replication: nothing failed, and
// the write is logged and counted as unconfirmed.
TEST_F(BulkWriteTest, AWriteConcernErrorFailsNoStatementAndIsRecorded)
{
    Testing::LogCapture log("UnconfirmedWrites");
    Mongo::UnconfirmedWrites unconfirmed;
    small().writeConcernError("insert", 1);
    const Mongo::BulkWriteResult result = small().client().bulkWrite(db, "widget", statements(10));
    EXPECT_TRUE(result.succeeded()) << result.failures.front().errorMessage;
    EXPECT_EQ(result.inserted, 10);
    EXPECT_EQ(small().all(db, "widget").size(), 9u);
    EXPECT_EQ(unconfirmed.count(), 1u);
    EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR),
              std::vector<std::string>{"Stored in 'STUDY_1.widget', but its replication was not "
                                       "confirmed: waiting for replication timed out"});
}

TEST_F(PooledClientTest, SingleWritesWithAWriteConcernErrorSucceedAndAreRecorded)
{
    insert(db, "widget", withId(oid(1)));
    Document set;
    set.addNewDocument("$set").add("name", std::string("x"));
    const struct
    {
        const char* command;
        std::function<Mongo::WriteResult()> write;
    } cases[] = {
        {"insert", [] { return client().insert(db, "widget", *withId(oid(2))); }},
        {"update", [&] { return client().update(db, "widget", *withId(oid(1)), set); }},
        {"findAndModify",
         [&]
         {
             Document::Ptr changed;
             return client().findAndModify(db, "widget", *withId(oid(1)), set, changed);
         }},
        {"delete", [] { return client().remove(db, "widget", *withId(oid(2))); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        Testing::LogCapture log("UnconfirmedWrites");
        Mongo::UnconfirmedWrites outer;
        Mongo::UnconfirmedWrites inner;
        standIn().writeConcernError(c.command);
        const Mongo::WriteResult result = c.write();
        EXPECT_TRUE(result.succeeded()) << result.errorMessage;
        EXPECT_TRUE(result.hasWriteConcernError);
        EXPECT_EQ(result.n, 1);
        EXPECT_EQ(result.errorMessage, "waiting for replication timed out");
        EXPECT_EQ(result.errorCode, 64);
        EXPECT_EQ(inner.count(), 1u);
        EXPECT_EQ(outer.count(), 1u);
        EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR).size(), 1u);
    }
    EXPECT_EQ(stored(db, "widget", oid(1))->get<std::string>("name"), "x");
    EXPECT_TRUE(stored(db, "widget", oid(2)).isNull());

    Mongo::UnconfirmedWrites dropping;
    standIn().writeConcernError("dropDatabase");
    EXPECT_TRUE(PooledClient::isOk(*client().dropDatabase(db)));
    EXPECT_EQ(dropping.count(), 1u);
    EXPECT_TRUE(all(db, "widget").empty());
}

TEST_F(PooledClientTest, ListCollectionsFollowsItsCursor)
{
    for (int i = 0; i < 105; ++i)
        insert("MANY", "c" + std::to_string(i), withId(oid(1)));
    standIn().takeCommandLog();
    Document::Ptr reply = client().listCollections("MANY");
    const auto entries = reply->get<Document::Ptr>("cursor")->get<Array::Ptr>("firstBatch");
    ASSERT_EQ(entries->size(), 105u);
    EXPECT_EQ(Testing::elementNames(*entries).back(), "104");
    EXPECT_EQ(
        static_cast<const Document&>(*entries).get<Document::Ptr>("104")->get<std::string>("name"),
        "c104");
    using Logged = Testing::MongoStandIn::LoggedCommand;
    EXPECT_EQ(standIn().takeCommandLog(), (std::vector<Logged>{{"listCollections", "MANY", "", 0},
                                                               {"getMore", "MANY", "", 0}}));
    EXPECT_EQ(client().listCollectionNames("MANY").size(), 105u);
}

TEST_F(PooledClientTest, CreateIndexesIsIdempotentAndCoversTheFindsByItsKeys)
{
    const std::vector<Mongo::IndexSpec> indexes{{{{"_version.id", 1}}, true},
                                                {{{"a", 1}, {"b", -1}}, false}};
    EXPECT_EQ(indexes[1].name(), "a_1_b_-1");
    client().createIndexes("IDX", "widget", indexes);
    client().createIndexes("IDX", "widget", indexes);  // the same again changes nothing
    client().createIndexes("IDX", "widget", {});
    EXPECT_EQ(standIn().indexNames("IDX", "widget"),
              (std::vector<std::string>{"_id_", "_version.id_1 sparse", "a_1_b_-1"}));

    standIn().takeUncoveredQueries();
    client().find("IDX", "widget", Document().add("_version.id", std::string("v")));
    client().find("IDX", "widget", Document().add("a", 1).add("b", 2));
    EXPECT_TRUE(standIn().takeUncoveredQueries().empty());
    client().find("IDX", "widget", Document().add("b", 2));
    EXPECT_EQ(standIn().takeUncoveredQueries(),
              (std::vector<std::string>{"find IDX.widget { b: 2 }"}));

    // The same key and name with other options is refused, and with it the whole command.
    EXPECT_THROW(client().createIndexes("IDX", "widget",
                                        {{{{"c", 1}}, false}, {{{"_version.id", 1}}, false}}),
                 Mongo::ServerException);
    EXPECT_EQ(standIn().indexNames("IDX", "widget").size(), 3u);
}

TEST_F(PooledClientTest, StoppedServerFailsFastAndTheNextOperationSucceedsOnceItIsBack)
{
    ASSERT_TRUE(client().insert(db, "study", Document().add("name", "a")).succeeded());
    standIn().stop();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client().find(db, "study", Document()), Poco::Exception);
    // Far above the few seconds of the selection timeout, far below a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    standIn().restart();
    EXPECT_TRUE(client().insert(db, "study", Document().add("name", "b")).succeeded());
}

// The bytes the process's allocator has handed out and not taken back.
std::size_t allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

constexpr int largeReplyDocuments = 300;
constexpr std::size_t largeReplyDocumentBytes = 10000;

// What a find of one reply of 3 MB (the whole batch) leaves allocated, through the clients that
// makeClient() gives, on a connection opened before.
std::size_t heldAfterALargeFind(const std::function<PooledClient()>& makeClient)
{
    std::vector<Document::Ptr> docs;
    for (int i = 0; i < largeReplyDocuments; ++i)
        docs.push_back(
            new Document(Document().add("pad", std::string(largeReplyDocumentBytes, 'x'))));
    EXPECT_TRUE(makeClient().insert(db, "widget", docs).succeeded());
    docs.clear();
    makeClient().findOne(db, "widget", Document());  // the connection is open before the count

    const std::size_t before = allocatedBytes();
    std::size_t visited = 0;
    makeClient().findEach(db, "widget", Document(), [&](const Document::Ptr&) { ++visited; });
    EXPECT_EQ(visited, std::size_t(largeReplyDocuments));
    // Other threads (the driver's monitors, the TLS layer) free memory meanwhile too, so that
    // the process may hold less than before: that is nothing held.
    const std::size_t after = allocatedBytes();
    return after > before ? after - before : 0;
}

TEST_F(PooledClientTest, ALargeReplyLeavesNoBufferOfItsSizeWithTheConnection)
{
    const std::size_t held = heldAfterALargeFind(client);
    EXPECT_LT(held, largeReplyDocuments * largeReplyDocumentBytes / 4)
        << "held after the find: " << held << " bytes";
}

// A server that takes TLS connections only, with the certificate of another host name
// ("wrong.example.test") signed by a test CA. The service's own connections carry the URI's TLS
// options as the driver's would, and read without the driver's buffer over TLS as well.
class TlsConnectionTest : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        certificates_ = std::make_unique<Testing::TestCertificates>();
        standIn_ = std::make_unique<Testing::MongoStandIn>(std::vector<std::string>{
            "--tls", certificates_->certificate("wrong"), certificates_->key("wrong")});
    }
    static void TearDownTestSuite()
    {
        standIn_.reset();
        certificates_.reset();
    }

    // A client for the server's URI with the options given after "?tls=true".
    static PooledClient client(const std::string& options)
    {
        return PooledClient(standIn_->uri("?tls=true" + options), 0);
    }

protected:
    static inline std::unique_ptr<Testing::TestCertificates> certificates_;
    static inline std::unique_ptr<Testing::MongoStandIn> standIn_;
};

TEST_F(TlsConnectionTest, TheUrisTlsOptionsDecideWhichServerIsTrusted)
{
    const struct
    {
        std::string what;
        std::string options;
        bool connects;
    } cases[] = {
        {"trusted CA, another host", "&tlsCAFile=" + certificates_->bundle(), false},
        {"trusted CA, host not checked",
         "&tlsCAFile=" + certificates_->bundle() + "&tlsAllowInvalidHostnames=true", true},
        {"untrusted CA",
         "&tlsCAFile=" + certificates_->certificate("self") + "&tlsAllowInvalidHostnames=true",
         false},
        {"untrusted CA, certificates not checked",
         "&tlsCAFile=" + certificates_->certificate("self") + "&tlsAllowInvalidCertificates=true",
         true},
        {"insecure", "&tlsInsecure=true", true},
    };
    // A connection's TLS handshake with the stand-in, one Python process, may take seconds on
    // a busy machine: the servers trusted are given long enough for it.
    const std::string patient = "&connectTimeoutMS=20000&serverSelectionTimeoutMS=60000";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.connects)
            EXPECT_NO_THROW(EXPECT_TRUE(
                client(c.options + patient).insert(db, "tls", Document().add("a", 1)).succeeded()));
        else
            EXPECT_THROW(client(c.options).find(db, "tls", Document()), Poco::Exception);
    }
}

TEST_F(TlsConnectionTest, ALargeReplyLeavesNoBufferOfItsSizeWithTheConnection)
{
    const std::string options = "&tlsCAFile=" + certificates_->bundle() +
                                "&tlsAllowInvalidHostnames=true&connectTimeoutMS=20000"
                                "&serverSelectionTimeoutMS=60000";
    const std::size_t held = heldAfterALargeFind([&] { return client(options); });
    EXPECT_LT(held, largeReplyDocuments * largeReplyDocumentBytes / 4)
        << "held after the find: " << held << " bytes";
}

TEST_F(PooledClientTest, EightThreadsShareThePool)
{
    constexpr int threads = 8;
    constexpr int rounds = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                const std::string collection = "thread" + std::to_string(t);
                for (int i = 0; i < rounds; ++i)
                {
                    try
                    {
                        PooledClient pooled(host(), port());
                        if (!pooled.insert(db, collection, Document().add("i", i)).succeeded())
                            ++failures;
                        if (pooled.find(db, collection, Document()).size() != std::size_t(i + 1))
                            ++failures;
                    }
                    catch (const Poco::Exception&)
                    {
                        ++failures;
                    }
                }
            });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(failures, 0);

    // The clients reuse the pool's connections rather than opening one per operation.
    EXPECT_LE(standIn().connectionCount(), threads + 4);
}

TEST_F(PooledClientTest, ClientsOfOneThreadNestOnOneConnection)
{
    standIn().takeCommandLog();
    {
        PooledClient outer(host(), port());
        outer.find(db, "study", Document());
        {
            PooledClient inner(host(), port());
            inner.find(db, "widget", Document());
            // Another thread meanwhile gets a client of its own.
            std::thread([] { PooledClient(host(), port()).find(db, "element", Document()); })
                .join();
        }
        outer.find(db, "version", Document());
    }
    std::map<std::string, int> connectionOf;
    for (const auto& logged : standIn().takeCommandLog())
        connectionOf[logged.collection] = logged.connection;
    ASSERT_EQ(connectionOf.size(), 4u);
    EXPECT_EQ(connectionOf["widget"], connectionOf["study"]);
    EXPECT_EQ(connectionOf["version"], connectionOf["study"]);
    EXPECT_NE(connectionOf["element"], connectionOf["study"]);
}

TEST_F(PooledClientTest, FindByIdsAndFindAndModifyAreOneCommandEach)
{
    std::vector<ObjectId::Ptr> ids;
    for (int i = 1; i <= 150; ++i)
    {
        ids.push_back(new ObjectId(oid(i)));
        insert(db, "widget", withId(oid(i)));
    }
    ids.push_back(new ObjectId(oid(999)));  // not stored
    standIn().takeCommandLog();
    auto pooled = client();
    EXPECT_EQ(pooled.findByIds(db, "widget", ids).size(), 150u);  // beyond a first batch of 101
    EXPECT_TRUE(pooled.findByIds(db, "widget", {}).empty());

    Document set;
    set.addNewDocument("$set").add("name", std::string("renamed"));
    Document::Ptr changed;
    const auto result = pooled.findAndModify(db, "widget", *withId(oid(7)), set, changed);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.n, 1);
    ASSERT_FALSE(changed.isNull());
    EXPECT_EQ(changed->get<std::string>("name"), "renamed");
    EXPECT_TRUE(pooled.findAndModify(db, "widget", *withId(oid(999)), set, changed).succeeded());
    EXPECT_TRUE(changed.isNull());
    standIn().failCommand("findAndModify", {.errmsg = "locked", .writeError = false});
    const auto refused = pooled.findAndModify(db, "widget", *withId(oid(7)), set, changed);
    EXPECT_FALSE(refused.succeeded());
    EXPECT_EQ(refused.errorMessage, "locked");

    using Logged = Testing::MongoStandIn::LoggedCommand;
    EXPECT_EQ(standIn().takeCommandLog(),
              (std::vector<Logged>{{"find", db, "widget", 0},
                                   {"findAndModify", db, "widget", 0},
                                   {"findAndModify", db, "widget", 0},
                                   {"findAndModify", db, "widget", 0}}));
}

TEST_F(PooledClientTest, AcceptsAWholeUriAndHidesItsCredentials)
{
    const std::string portText = std::to_string(port());
    PooledClient byUri("mongodb://127.0.0.1:" + portText + "/?serverSelectionTimeoutMS=2000", 0);
    EXPECT_TRUE(PooledClient::isOk(*byUri.runCommand("admin", Document().add("ping", 1))));

    PooledClient withSecret("mongodb://tavo:secret@127.0.0.1:" + portText + "/", 0);
    EXPECT_EQ(withSecret.address().find("secret"), std::string::npos) << withSecret.address();
}

}  // namespace

namespace
{

// The stand-in as the primary of the one-member replica set "rs0", reached by a URI naming
// the set or by host and port (a direct connection to that member).
class ReplicaSetTest : public ::testing::TestWithParam<bool>
{
protected:
    static void SetUpTestSuite()
    {
        primary_ = std::make_unique<Testing::MongoStandIn>(
            std::vector<std::string>{"--replica-set", "rs0"});
    }
    static void TearDownTestSuite() { primary_.reset(); }
    void SetUp() override { primary_->reset(); }

    static Testing::MongoStandIn& primary() { return *primary_; }
    static PooledClient client()
    {
        return GetParam() ? PooledClient(primary().uri("?replicaSet=rs0"), 0)
                          : PooledClient(primary().host(), primary().port());
    }
    // The names of the commands logged since the last call.
    static std::vector<std::string> commands()
    {
        std::vector<std::string> names;
        for (const auto& logged : primary().takeCommandLog())
            names.push_back(logged.command);
        return names;
    }

private:
    static inline std::unique_ptr<Testing::MongoStandIn> primary_;
};

Document pushOne()
{
    Document push;
    push.addNewDocument("$push").add("seen", 1);
    return push;
}

// A primary that stepped down answers the command NotWritablePrimary; libmongoc finds the
// primary again and sends the command once more.
TEST_P(ReplicaSetTest, EachWriteAndReadThatMeetsAStepdownIsRetried)
{
    using Testing::MongoStandInTest;
    const auto id = [](int n) { return MongoStandInTest::withId(MongoStandInTest::oid(n)); };
    const struct
    {
        const char* command;
        std::function<bool()> run;
    } cases[] = {
        {"insert", [&] { return client().insert(db, "widget", *id(1)).succeeded(); }},
        {"update", [&] { return client().update(db, "widget", *id(1), pushOne()).matched == 1; }},
        {"findAndModify",
         [&]
         {
             Document::Ptr changed;
             return client().findAndModify(db, "widget", *id(1), pushOne(), changed).n == 1 &&
                    changed && changed->get<Array::Ptr>("seen")->size() == 2;
         }},
        {"insert",
         [&]
         {
             return client()
                 .bulkWrite(
                     db, "widget",
                     {Mongo::WriteStatement::insert(id(2)), Mongo::WriteStatement::insert(id(3))})
                 .succeeded();
         }},
        {"delete", [&] { return client().remove(db, "widget", *id(3)).n == 1; }},
        {"find", [&] { return client().find(db, "widget", Document()).size() == 2; }},
    };
    commands();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        primary().stepDown(c.command);
        EXPECT_TRUE(c.run());
        EXPECT_EQ(commands(), (std::vector<std::string>{c.command, c.command}));
    }
    const auto stored = primary().all(db, "widget");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]->get<Array::Ptr>("seen")->size(), 2u);
}

// libmongoc retries the listings as reads; the drop is sent once more by PooledClient.
TEST_P(ReplicaSetTest, TheListingsAndTheDropThatMeetAStepdownAreRetried)
{
    using Testing::MongoStandInTest;
    ASSERT_TRUE(client()
                    .insert(db, "widget", *MongoStandInTest::withId(MongoStandInTest::oid(1)))
                    .succeeded());
    commands();
    Testing::LogCapture log("PooledClient");
    primary().stepDown("listCollections");
    EXPECT_EQ(client().listCollectionNames(db), std::vector<std::string>{"widget"});
    primary().stepDown("listDatabases");
    EXPECT_TRUE(contains(client().listDatabaseNames(), db));
    primary().stepDown("dropDatabase");
    EXPECT_TRUE(PooledClient::isOk(*client().dropDatabase(db)));
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"listCollections", "listCollections", "listDatabases",
                                        "listDatabases", "dropDatabase", "dropDatabase"}));
    EXPECT_TRUE(primary().all(db, "widget").empty());
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"Dropping '" + db +
                                       "' is sent once more after: MongoDB server error: not "
                                       "primary"});

    // A second refusal is the drop's answer, logged with the server's reason.
    primary().stepDown("dropDatabase", 2);
    EXPECT_THROW(client().dropDatabase(db), Mongo::ServerException);
    EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR),
              std::vector<std::string>{"Dropping '" + db +
                                       "' failed: MongoDB server error: not primary"});
}

// The primary applied the write, then the connection closed before its reply: the retry
// carries the same transaction number, so the primary answers it without applying it again.
TEST_P(ReplicaSetTest, AWriteWhoseReplyWasLostIsRetriedAndAppliedOnce)
{
    using Testing::MongoStandInTest;
    const auto first = MongoStandInTest::withId(MongoStandInTest::oid(1));
    primary().closeConnection("insert", true);
    const Mongo::WriteResult inserted = client().insert(db, "widget", *first);
    EXPECT_TRUE(inserted.succeeded()) << inserted.errorMessage;
    EXPECT_EQ(inserted.n, 1);

    primary().closeConnection("findAndModify", true);
    Document::Ptr changed;
    EXPECT_TRUE(client().findAndModify(db, "widget", *first, pushOne(), changed).succeeded());
    primary().closeConnection("update", true);
    EXPECT_EQ(client().update(db, "widget", *first, pushOne()).matched, 1);

    const auto stored = primary().all(db, "widget");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->get<Array::Ptr>("seen")->size(), 2u);  // each $push once
    EXPECT_EQ(commands(), (std::vector<std::string>{"insert", "insert", "findAndModify",
                                                    "findAndModify", "update", "update", "find"}));
}

// During an election the member is a secondary: a read that the URI lets a secondary serve is
// served, one inside a PrimaryReads scope waits for a primary and fails when none comes.
TEST_P(ReplicaSetTest, ReadsFollowTheUriOutsideAPrimaryReadsScope)
{
    if (!GetParam())
        GTEST_SKIP() << "a direct connection reads from its one server whatever it is";
    using Testing::MongoStandInTest;
    ASSERT_TRUE(client()
                    .insert(db, "widget", *MongoStandInTest::withId(MongoStandInTest::oid(1)))
                    .succeeded());
    PooledClient preferring(
        primary().uri(
            "?replicaSet=rs0&readPreference=primaryPreferred&serverSelectionTimeoutMS=3000"),
        0);
    primary().election(600000);
    {
        const Mongo::PrimaryReads fromPrimary;
        EXPECT_THROW(preferring.find(db, "widget", Document()), Mongo::ConnectionException);
        EXPECT_THROW(preferring.requireServer(), Mongo::ConnectionException);
    }
    // The driver now knows the member as a secondary, which the URI lets serve the reads.
    preferring.requireServer();
    EXPECT_EQ(preferring.find(db, "widget", Document()).size(), 1u);
    EXPECT_EQ(preferring.listCollectionNames(db), std::vector<std::string>{"widget"});
    EXPECT_TRUE(contains(preferring.listDatabaseNames(), db));
}

INSTANTIATE_TEST_SUITE_P(UriAndHostForms, ReplicaSetTest, ::testing::Bool(),
                         [](const auto& form) { return form.param ? "Uri" : "HostAndPort"; });

// Host and port that name a member of a replica set: the pool warns, once, as soon as its
// monitoring has reached the server; a URI naming the set draws no warning.
TEST(ReplicaSetMember, GivenAsHostAndPortDrawsAWarning)
{
    Testing::LogCapture log("ClientPool");
    Testing::MongoStandIn member({"--replica-set", "rs0"});
    Mongo::ClientPool::open(member.uri("?replicaSet=rs0"), 0);
    PooledClient(member.uri("?replicaSet=rs0"), 0).requireServer();
    Mongo::ClientPool::open(member.host(), member.port());
    PooledClient(member.host(), member.port()).requireServer();
    const std::string address = member.host() + ":" + std::to_string(member.port());
    const std::string expected =
        address +
        " is a member of the replica set 'rs0' but is given as host and port: the "
        "service talks to it alone and finds no new primary after a failover. Give "
        "db.server-url as a URI naming the set, such as mongodb://" +
        address + "/?replicaSet=rs0";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log.texts(Poco::Message::PRIO_WARNING).empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING), std::vector<std::string>{expected});
}

}  // namespace
