#include <Poco/MongoDB/Binary.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "datamodel/AuditLog.h"
#include "jsonapi/JsonApiHelper.h"
#include "tests/integration/jsonapi/ReplyServer.h"
#include "tests/support/JsonText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StoreSettings.h"

namespace
{

// The helpers are given only the path "/api/config/studies", yet the links they write are expected
// with scheme and host in front.
const std::string kBase = "http://h/api/config/studies";
const std::string kVersion = R"("jsonapi":{"version":"1.0"})";

// The expected text of a resource of database S1 with the given attributes (a JSON text) and
// relationship element names (with their "_", in name order, "_audit-entries" included).
std::string resource(const std::string& collection, const std::string& id,
                     const std::string& attributes, const std::vector<std::string>& relations,
                     const std::string& database = "S1")
{
    // The resource's own URL; each relationship link below is an extension of it.
    const std::string self = kBase + "/" + database + "/" + collection + "/" + id;
    std::string relationships;
    for (const std::string& name : relations)
    {
        // A comma goes before every entry but the first, so an empty list of relations leaves
        // "relationships" as {}.
        if (!relationships.empty())
            relationships += ",";
        // substr(1) takes the "_" off the member name only: "_version" becomes "version", while
        // its links end in "/_version" and "/relationships/_version". A name must not be empty, as
        // substr(1) would then throw.
        relationships += "\"" + name.substr(1) + R"(":{"links":{"related":")" + self + "/" + name +
                         R"(","self":")" + self + "/relationships/" + name + "\"}}";
    }
    // The members stand in alphabetical order, as in the rendered reply. Nothing is escaped here,
    // so callers must pass ids and names that need no JSON escaping.
    return R"({"attributes":)" + attributes + R"(,"id":")" + id + R"(","links":{"self":")" + self +
           R"("},"relationships":{)" + relationships + R"(},"type":")" + collection + "\"}";
}

// The expected text of one of the measurements that JsonApiRead::SetUp stores, for n from 1 to 12:
// measurement(3) has the id oid(103) and the name "m3".
std::string measurement(int n)
{
    return resource("measurement", Testing::MongoStandInTest::oid(100 + n),
                    "{\"name\":\"m" + std::to_string(n) + "\"}", {"_audit-entries"});
}

std::string notFound(const std::string& pointer,
                     const std::string& title = "Object not found in db")
{
    return R"({"errors":[{"source":{"pointer":")" + pointer + R"("},"title":")" + title +
           R"(","type":"404"}],)" + kVersion + "}";
}

// Fixture with the contents of study database S1: twelve measurements, two versions, three widgets
// whose links cover the different relationship shapes, and two audit entries. Changing a stored
// document here changes the expected text of several tests.
class JsonApiRead : public Testing::MongoStandInTest
{
protected:
    // oid(n) is a fixed text of 24 hexadecimal digits that ends in n in hexadecimal: oid(11) is
    // 5a000000000000000000000b.
    const std::string w1 = oid(1), w2 = oid(2), w3 = oid(3), v1 = oid(11), v2 = oid(12);

    void SetUp() override
    {
        MongoStandInTest::SetUp();
        for (int n = 1; n <= 12; ++n)
        {
            // The ids run from oid(101) to oid(112), the same pairing of number and name that
            // measurement() expects.
            auto m = withId(oid(100 + n));
            m->add("name", "m" + std::to_string(n));
            insert("S1", "measurement", m);
        }
        for (const auto& [id, name] : {std::pair{v1, "v1"}, std::pair{v2, "v2"}})
        {
            auto v = withId(id);
            v->add("name", std::string(name));
            insert("S1", "version", v);
        }

        // A to-one link, a null link, a to-many array written with ten-digit names in shuffled
        // order (and a string among the links), attributes at several depths.
        auto first = withId(w1);
        first->add("name", std::string("Widget one"));
        link(*first, "_version", "version", v1);
        first->add("_none", Poco::MongoDB::NullValue());
        // Stored order is 3, 1, the string, 2 by measurement number. RelationsByElementType
        // expects 1, 2, 3, so the element names decide the order and the string is passed over.
        Poco::MongoDB::Array::Ptr shuffled = new Poco::MongoDB::Array;
        link(*shuffled, "0000000002", "measurement", oid(103));
        link(*shuffled, "0000000000", "measurement", oid(101));
        shuffled->add("0000000003", std::string("not a link"));
        link(*shuffled, "0000000001", "measurement", oid(102));
        first->add("_measurements", shuffled);
        first->add("size", static_cast<Poco::Int32>(3));
        // addNewDocument returns the nested document, so the chained adds go into it and not into
        // the widget. "_hidden" is expected nowhere in the output, neither as an attribute nor as
        // a relationship.
        first->addNewDocument("nested").add("b", true).add("_hidden", 1.5).add("a", 2.5);
        insert("S1", "widget", first);

        // Twelve links written "0".."11" in their order.
        auto second = withId(w2);
        second->add("name", std::string("Widget two"));
        Poco::MongoDB::Array::Ptr twelve = new Poco::MongoDB::Array;
        // Sorting these names as text would put "10" and "11" before "2" and give measurements 1,
        // 2, 11, 12, 3 and so on; the expected order is 1 to 12.
        for (int n = 0; n < 12; ++n)
            link(*twelve, std::to_string(n), "measurement", oid(101 + n));
        second->add("_measurements", twelve);
        insert("S1", "widget", second);

        // A link to a document that is gone.
        auto third = withId(w3);
        third->add("name", std::string("Widget three"));
        Poco::MongoDB::Array::Ptr dangling = new Poco::MongoDB::Array;
        link(*dangling, "0000000000", "measurement", oid(101));
        // No measurement has the id oid(999), while the link before it can be resolved, so this
        // widget tests a relation of which only a part is found.
        link(*dangling, "0000000001", "measurement", oid(999));
        third->add("_measurements", dangling);
        insert("S1", "widget", third);

        for (int n = 1; n <= 2; ++n)
        {
            auto entry = withId(oid(200 + n));
            entry->add("name", std::string("user"));
            entry->add("text", "entry " + std::to_string(n));
            // The widget holds no list of its entries; they are found through this link. Both name
            // w1, so w1 has two entries and w2 has none.
            link(*entry, "_link", "widget", w1);
            insert("S1", "audit-log", entry);
        }
    }

    std::string widgetOne() const
    {
        // Attributes are sorted by name at both levels, though they were stored in another order.
        // The null link "_none" still counts as a relationship.
        return resource("widget", w1,
                        R"({"name":"Widget one","nested":{"a":2.5,"b":true},"size":3})",
                        {"_audit-entries", "_measurements", "_none", "_version"});
    }
};

TEST_F(JsonApiRead, DocumentByIdShowsAttributesRelationshipsAndLinks)
{
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    ASSERT_TRUE(helper.generateDocumentByKeyValue("S1", "version", "_id", v1)) << helper.toString();
    // This text is written out in full instead of being built by resource(), which gives the
    // function used by the other checks a fixed reference of its own.
    EXPECT_EQ(
        helper.toString(),
        R"({"data":{"attributes":{"name":"v1"},"id":"5a000000000000000000000b","links":)"
        R"({"self":"http://h/api/config/studies/S1/version/5a000000000000000000000b"},)"
        R"("relationships":{"audit-entries":{"links":{"related":)"
        R"("http://h/api/config/studies/S1/version/5a000000000000000000000b/_audit-entries",)"
        R"("self":"http://h/api/config/studies/S1/version/5a000000000000000000000b/)"
        R"(relationships/_audit-entries"}}},"type":"version"},"jsonapi":{"version":"1.0"},)"
        R"("links":{"self":"http://h/api/config/studies/S1/version/5a000000000000000000000b"}})");

    // The same helper is used again without a reset. The exact comparison shows that nothing of
    // the first reply is left in the second.
    ASSERT_TRUE(helper.generateDocumentByKeyValue("S1", "widget", "_id", w1));
    EXPECT_EQ(helper.toString(), "{\"data\":" + widgetOne() + "," + kVersion +
                                     R"(,"links":{"self":")" + kBase + "/S1/widget/" + w1 + "\"}}");
}

TEST_F(JsonApiRead, CollectionListsEveryDocument)
{
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    ASSERT_TRUE(helper.generateCollection("S1", "version"));
    EXPECT_EQ(helper.toString(),
              "{\"data\":[" + resource("version", v1, R"({"name":"v1"})", {"_audit-entries"}) +
                  "," + resource("version", v2, R"({"name":"v2"})", {"_audit-entries"}) + "]," +
                  kVersion + R"(,"links":{"self":")" + kBase + "/S1/version\"}}");

    // A collection that holds nothing is a success with an empty list, unlike a single document
    // that isn't found.
    ASSERT_TRUE(helper.generateCollection("S1", "nothing"));
    EXPECT_EQ(helper.toString(),
              "{\"data\":[]," + kVersion + R"(,"links":{"self":")" + kBase + "/S1/nothing\"}}");
}

// MongoDB sends at most 101 documents in a find's first batch by default, so 230 need further
// batches. The ids are kept in the order of insertion, which is also the order expected in the
// reply.
TEST_F(JsonApiRead, CollectionLargerThanOneBatchIsOneFind)
{
    std::vector<std::string> written;
    for (int n = 0; n < 230; ++n)
    {
        written.push_back(oid(1000 + n));
        insert("S1", "big", withId(written.back()));
    }
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    // Drops whatever was logged up to here, so that the comparison below sees the commands of
    // generateCollection alone.
    standIn().takeCommandLog();
    ASSERT_TRUE(helper.generateCollection("S1", "big"));
    using Logged = Testing::MongoStandIn::LoggedCommand;
    // One find for the whole collection: a separate read for each document would show up as more
    // entries.
    EXPECT_EQ(standIn().takeCommandLog(), (std::vector<Logged>{{"find", "S1", "big", 0}}));
    std::string expected;
    for (const std::string& id : written)
        expected += (expected.empty() ? "" : ",") + resource("big", id, "{}", {"_audit-entries"});
    EXPECT_EQ(helper.toString(), "{\"data\":[" + expected + "]," + kVersion +
                                     R"(,"links":{"self":")" + kBase + "/S1/big\"}}");

    // listDocuments appends to the caller's vector, so "kept" must stay in front. The empty query
    // matches all 230 documents.
    std::vector<std::string> ids{"kept"};
    ASSERT_TRUE(helper.listDocuments("S1", "big", ids, Poco::MongoDB::Document()));
    written.insert(written.begin(), "kept");
    EXPECT_EQ(ids, written);
}

// Checks generateRelation for each kind of stored element, and that links are fetched by one find
// per collection instead of one per link.
TEST_F(JsonApiRead, RelationsByElementType)
{
    std::string twelve;
    for (int n = 1; n <= 12; ++n)
        twelve += (twelve.empty() ? "" : ",") + measurement(n);
    // Links to documents of several collections, one named twice, one in upper-case digits.
    const std::string w4 = oid(4);
    // The reply must follow the order of the links although the documents come from two
    // collections, and must repeat measurement 2, which is linked twice.
    auto mixed = withId(w4);
    Poco::MongoDB::Array::Ptr links = new Poco::MongoDB::Array;
    link(*links, "0", "measurement", oid(102));
    link(*links, "1", "version", v2);
    // The stored link reads 5A... while the document's id is 5a..., so the match can't be a plain
    // comparison of the texts. The reply shows the id in lower case.
    link(*links, "2", "measurement", Poco::toUpper(oid(101)));
    link(*links, "3", "measurement", oid(102));
    mixed->add("_items", links);
    insert("S1", "widget", mixed);
    // Example for the number of finds: w4 has three measurement links and one version link, so it
    // costs one find for the widget, one for the measurements and one for the version, 3 in all. A
    // null link, a missing element and a plain attribute need no second find.
    const struct
    {
        std::string id;
        std::string relation;
        // A null link is not a missing one: its data is the JSON text null and the call succeeds.
        // "name" exists in the widget but is an attribute, so it gets the same 404 as "_absent".
        std::string data;  // empty: not held as a link, a 404
        // The finds sent: the document's, then one per collection that its links name.
        std::size_t finds;
    } cases[] = {
        {w1, "_version", resource("version", v1, R"({"name":"v1"})", {"_audit-entries"}), 2},
        {w1, "_none", "null", 1},
        {w1, "_measurements",
         "[" + measurement(1) + "," + measurement(2) + "," + measurement(3) + "]", 2},
        {w2, "_measurements", "[" + twelve + "]", 2},
        {w4, "_items",
         "[" + measurement(2) + "," +
             resource("version", v2, R"({"name":"v2"})", {"_audit-entries"}) + "," +
             measurement(1) + "," + measurement(2) + "]",
         3},
        {w1, "_absent", "", 1},
        {w1, "name", "", 1},
    };
    for (const auto& c : cases)
    {
        JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
        const std::string self = kBase + "/S1/widget/" + c.id + "/" + c.relation;
        // Emptied in each round, or the count would include the finds of the cases before it.
        standIn().takeCommandLog();
        // An empty data text stands for a failed call, so the expected result is derived from it.
        EXPECT_EQ(helper.generateRelation("S1", "widget", c.id, c.relation), !c.data.empty())
            << c.relation;
        EXPECT_EQ(standIn().takeCommandLog().size(), c.finds) << c.relation;
        if (c.data.empty())
            EXPECT_EQ(helper.toString(), notFound(self, "Relation not found in db")) << c.relation;
        else
            EXPECT_EQ(helper.toString(), "{\"data\":" + c.data + "," + kVersion +
                                             R"(,"links":{"self":")" + self + "\"}}")
                << c.relation;
    }
}

// "_audit-entries" is no element of the widget but a search for the entries that link to it, so it
// takes another path through generateRelation than the stored links.
TEST_F(JsonApiRead, AuditEntriesOfAnItem)
{
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    standIn().takeCommandLog();
    ASSERT_TRUE(helper.generateRelation("S1", "widget", w1, "_audit-entries"));
    EXPECT_EQ(standIn().takeCommandLog().size(), 1u);  // the entries with their documents
    std::string entries;
    for (int n = 1; n <= 2; ++n)
        entries += (n == 1 ? "" : ",") +
                   resource("audit-log", oid(200 + n),
                            R"({"name":"user","text":"entry )" + std::to_string(n) + "\"}",
                            {"_audit-entries", "_link"});
    // Unlike the reply for a stored relation, this one carries no top-level "links".
    EXPECT_EQ(helper.toString(), "{\"data\":[" + entries + "]," + kVersion + "}");

    // A widget without entries gives an empty list and success, not the 404 of an absent relation.
    ASSERT_TRUE(helper.generateRelation("S1", "widget", w2, "_audit-entries"));
    EXPECT_EQ(helper.toString(), "{\"data\":[]," + kVersion + "}");
}

TEST_F(JsonApiRead, NotFoundRepliesPointAtWhatWasLookedFor)
{
    // Two documents share one value of "code", so a lookup by that key is ambiguous. It is refused
    // with a title of its own instead of returning either of them.
    auto twin = withId(oid(301));
    twin->add("code", std::string("same"));
    insert("S1", "twins", twin);
    twin = withId(oid(302));
    twin->add("code", std::string("same"));
    insert("S1", "twins", twin);
    // This document exists under the id asked for below, so the 404 for "admin" comes from the
    // database name and not from an absent document.
    auto stored = withId(oid(303));
    insert("admin", "widget", stored);

    // The pointer depends on the key: a lookup by "_id" ends in the bare id, a lookup by another
    // key in {key:value}, such as {study:S1}. Malformed ids, the empty one included, must end as a
    // 404 and not as an exception reply.
    const struct
    {
        std::string database, collection, key, value, expected;
    } cases[] = {
        {"S1", "twins", "code", "same",
         notFound(kBase + "/S1/twins/{code:same}", "Multiple objects found for given id")},
        {"S1", "study", "study", "S1", notFound(kBase + "/S1/study/{study:S1}")},
        {"S1", "widget", "_id", oid(404), notFound(kBase + "/S1/widget/" + oid(404))},
        // Ids that are not 24 hexadecimal digits.
        {"S1", "widget", "_id", "5a1", notFound(kBase + "/S1/widget/5a1")},
        {"S1", "widget", "_id", "", notFound(kBase + "/S1/widget/")},
        {"S1", "widget", "_id", w1 + "0", notFound(kBase + "/S1/widget/" + w1 + "0")},
        {"S1", "widget", "_id", "5a000000000000000000000g",
         notFound(kBase + "/S1/widget/5a000000000000000000000g")},
        // Database names that may not name a study database.
        {"admin", "widget", "_id", oid(303), notFound(kBase + "/admin/widget/" + oid(303))},
        {"S\x01", "widget", "_id", w1, notFound(kBase + "/S\\u0001/widget/" + w1)},
    };
    for (const auto& c : cases)
    {
        // A new helper for each case, so that no status or error can carry over from the one
        // before.
        JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
        EXPECT_FALSE(helper.generateDocumentByKeyValue(c.database, c.collection, c.key, c.value));
        EXPECT_EQ(helper.getStatus(), 404);
        EXPECT_EQ(helper.toString(), c.expected) << c.value;
    }

    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    // One missing target fails the whole relation: measurement 1 is not returned on its own, and
    // the pointer names the missing measurement rather than the relation.
    EXPECT_FALSE(helper.generateRelation("S1", "widget", w3, "_measurements"));
    EXPECT_EQ(helper.toString(), notFound(kBase + "/S1/measurement/" + oid(999)));
    // With a malformed widget id the pointer is the URL of the relation that was asked for.
    EXPECT_FALSE(helper.generateRelation("S1", "widget", "5a1", "_measurements"));
    EXPECT_EQ(helper.toString(), notFound(kBase + "/S1/widget/5a1/_measurements"));
    // A refused database name gives an empty list here, where a single document gives a 404. The
    // stored widget in "admin" must not be listed.
    ASSERT_TRUE(helper.generateCollection("admin", "widget"));
    EXPECT_EQ(helper.toString(),
              "{\"data\":[]," + kVersion + R"(,"links":{"self":")" + kBase + "/admin/widget\"}}");
}

// The audit database is known from the configuration of the shared AuditLog instance; the helper
// itself is built as in the other tests.
TEST_F(JsonApiRead, TheAuditDatabaseIsNoStudyDatabase)
{
    DataModel::AuditLog::Settings audit;
    audit.database = "AUDIT";
    audit.collection = "audit-log";
    DataModel::AuditLog::AuditLog::instance()->configure(audit);
    // The collection isn't empty, so an empty list for "AUDIT" can only come from the check of the
    // name.
    insert("AUDIT", "audit-log", withId(oid(1)));
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    for (const char* database : {"AUDIT", "audit"})
    {
        // The name is echoed in the link with the spelling it was asked for.
        ASSERT_TRUE(helper.generateCollection(database, "audit-log"));
        EXPECT_EQ(helper.toString(), "{\"data\":[]," + kVersion + R"(,"links":{"self":")" + kBase +
                                         "/" + database + "/audit-log\"}}");
    }
}

TEST_F(JsonApiRead, StringIdIsAnExceptionReply)
{
    auto stored = new Poco::MongoDB::Document;
    // The id is stored as a string and not as an ObjectId. The lookup goes by "name", so the
    // document is found and the failure comes when its id is read.
    stored->add("_id", std::string("plain"));
    stored->add("name", std::string("x"));
    insert("S1", "bad", stored);

    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    EXPECT_FALSE(helper.generateDocumentByKeyValue("S1", "bad", "name", "x"));
    EXPECT_EQ(helper.getStatus(), 500);
    // The title names the signature of the method that caught the exception, followed by the
    // exception's text. Renaming the method or changing its parameters therefore changes this
    // reply.
    EXPECT_EQ(
        helper.toString(),
        R"({"errors":[{"title":"exception [bool JsonApiHelper::generateDocumentByKeyValue()"
        R"(const std::string&, const std::string&, const std::string&, const std::string&)]: )"
        R"('Bad cast exception: Invalid type mismatch!'","type":"500"}],)" +
            kVersion + "}");
    // A single document with such an id fails the whole collection; no partial list is returned.
    EXPECT_FALSE(helper.generateCollection("S1", "bad"));
    EXPECT_EQ(helper.getStatus(), 500);
}

TEST_F(JsonApiRead, SendWritesTheReplyAtIndentZeroAndTwo)
{
    for (const int indent : {0, 2})
    {
        JsonApiHelper helper("/api/config/studies", Testing::storeSettings(indent));
        ASSERT_TRUE(helper.generateDocumentByKeyValue("S1", "version", "_id", v1));
        // The handler refers to the helper, which is declared first and so outlives the server.
        Testing::ReplyServer server([&](Poco::Net::HTTPServerResponse& r) { helper.send(r); });
        server.connect();
        const std::string reply = server.exchange();
        // rfind with position 0 can match at the start only, which makes this a test for a prefix.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        // The line breaks on both sides make each text match a complete header line and not a part
        // of one.
        for (const char* header :
             {"\r\nContent-Type: application/vnd.api+json\r\n",
              "\r\nTransfer-Encoding: chunked\r\n",
              "\r\nStrict-Transport-Security: max-age=31536000;includeSubDomains\r\n"})
            EXPECT_NE(reply.find(header), std::string::npos) << header;
        const std::string self = kBase + "/S1/version/" + v1;
        const std::string expected =
            indent == 0
                ? helper.toString()
                : "{\n  \"data\": {\n    \"attributes\": {\n      \"name\": \"v1\"\n    },\n"
                  "    \"id\": \"" +
                      v1 + "\",\n    \"links\": {\n      \"self\": \"" + self +
                      "\"\n    },\n    \"relationships\": {\n      \"audit-entries\": {\n"
                      "        \"links\": {\n          \"related\": \"" +
                      self + "/_audit-entries\",\n          \"self\": \"" + self +
                      "/relationships/_audit-entries\"\n        }\n      }\n    },\n"
                      "    \"type\": \"version\"\n  },\n  \"jsonapi\": {\n"
                      "    \"version\": \"1.0\"\n  },\n  \"links\": {\n    \"self\": \"" +
                      self + "\"\n  }\n}";
        // The body arrives in chunks, so their size lines must be removed before it can be
        // compared.
        EXPECT_EQ(Testing::ReplyServer::unchunk(reply), expected) << indent;
    }
}

// Checks that a collection sent by send() is byte for byte what Poco's stringify makes of the same
// document, whatever the indent. "nothing" covers the empty array, and "widget" nested objects and
// null-free attributes of several types.
TEST_F(JsonApiRead, ACollectionIsSentAsTheWholeDocumentWouldBeRenderedAtEveryIndent)
{
    JsonApiHelper compact("/api/config/studies", Testing::storeSettings());
    for (const std::string collection : {"widget", "audit-log", "nothing"})
    {
        ASSERT_TRUE(compact.generateCollection("S1", collection));
        // The reference is parsed from the compact text once and then printed again at each
        // indent.
        const Poco::JSON::Object::Ptr whole = Testing::parseObject(compact.toString());
        for (const int indent : {0, 1, 2, 5})
        {
            JsonApiHelper helper("/api/config/studies", Testing::storeSettings(indent));
            ASSERT_TRUE(helper.generateCollection("S1", collection));
            Testing::ReplyServer server([&](Poco::Net::HTTPServerResponse& r) { helper.send(r); });
            server.connect();
            const std::string body = Testing::ReplyServer::unchunk(server.exchange());
            std::ostringstream expected;
            whole->stringify(expected, static_cast<unsigned>(indent));
            EXPECT_EQ(body, expected.str()) << collection << " at " << indent;
            // sentBytes() counts the body alone, without headers or chunk framing.
            EXPECT_EQ(helper.sentBytes(), body.size());
        }
    }
}

// A value that can't be turned into text fails at different times: for a single document when the
// reply is sent, for a collection already while it is read.
TEST_F(JsonApiRead, StoredValueWithoutTextFormGivesACleanErrorReply)
{
    auto stored = withId(oid(50));
    stored->add("blob", Poco::MongoDB::Binary::Ptr(new Poco::MongoDB::Binary(4, 0)));
    insert("S1", "widget", stored);

    Testing::LogCapture log("JsonApiHelper");
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    // This succeeds because the value is not turned into text yet.
    ASSERT_TRUE(helper.generateDocumentByKeyValue("S1", "widget", "_id", oid(50)));
    Testing::ReplyServer server([&](Poco::Net::HTTPServerResponse& r) { helper.send(r); });
    server.connect();
    const std::string reply = server.exchange();
    // The status line goes out before the body, so the 500 shows that the failure was noticed
    // before anything of the 200 reply was sent.
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
    const std::string expected =
        R"({"errors":[{"title":"exception [void JsonApiHelper::send(Poco::Net::HTTPServerResponse&)]: )"
        R"('Bad cast exception: Can not convert to std::string'","type":"500"}],)" +
        kVersion + "}";
    // The body is the error document alone, with no piece of the failed one in front of it.
    EXPECT_EQ(Testing::ReplyServer::unchunk(reply), expected);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, expected);

    // A collection's resources are rendered as they are read: the read itself fails.
    EXPECT_FALSE(helper.generateCollection("S1", "widget"));
    EXPECT_EQ(helper.getStatus(), 500);
    EXPECT_NE(helper.toString().find("Can not convert to std::string"), std::string::npos)
        << helper.toString();
}

// JSON has no form for NaN or infinity. Both must become null, at the top level and in a nested
// document, without turning the reply into an error.
TEST_F(JsonApiRead, DoublesThatJsonCannotWriteAreSentAsNull)
{
    auto stored = withId(oid(51));
    stored->add("nan", std::numeric_limits<double>::quiet_NaN());
    stored->addNewDocument("range").add("max", std::numeric_limits<double>::infinity());
    insert("S1", "widget", stored);

    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    ASSERT_TRUE(helper.generateDocumentByKeyValue("S1", "widget", "_id", oid(51)));
    Testing::ReplyServer server([&](Poco::Net::HTTPServerResponse& r) { helper.send(r); });
    server.connect();
    const std::string reply = server.exchange();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    const Poco::JSON::Object::Ptr sent = Testing::parseObject(Testing::ReplyServer::unchunk(reply));
    const auto attributes = sent->getObject("data")->getObject("attributes");
    EXPECT_TRUE(attributes->isNull("nan"));
    EXPECT_TRUE(attributes->getObject("range")->isNull("max"));
}

// A fixture without the documents of JsonApiRead, whose S1 has no study description and would
// change the list.
class JsonApiStudyList : public Testing::MongoStandInTest
{
};

TEST_F(JsonApiStudyList, ListsTheStoredStudiesOfTheMap)
{
    auto study = withId(oid(1));
    study->add("study", std::string("S1"));
    // The value from the map must win over this one: "true" is expected in the reply, not
    // "stored".
    study->add("can-change", std::string("stored"));
    study->add("name", std::string("Study one"));
    insert("S1", "study", study);
    insert("S2", "widget", withId(oid(2)));  // no description document
    // Two description documents make S3 ambiguous, so it is left out just as S2 is, which has
    // none.
    for (int n = 3; n <= 4; ++n)
    {
        auto twin = withId(oid(n));
        twin->add("study", std::string("S3"));
        insert("S3", "study", twin);
    }
    insert("S4", "study", withId(oid(5)));  // not in the map

    Testing::LogCapture log("JsonApiHelper");
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    // The map selects the studies. S1 is listed, S2 and S3 are skipped with a warning each, and
    // S9, which isn't in the store, is skipped without one.
    const std::map<std::string, std::string> studies{
        {"S1", "true"}, {"S2", "false"}, {"S3", "true"}, {"S9", "true"}};
    ASSERT_TRUE(helper.generateCollectionByMap("study", studies));
    EXPECT_TRUE(helper.isOk());
    EXPECT_EQ(
        helper.toString(),
        "{\"data\":[" +
            resource("study", oid(1), R"({"can-change":"true","name":"Study one","study":"S1"})",
                     {"_audit-entries"}) +
            "]," + kVersion + R"(,"links":{"self":")" + kBase + "\"}}");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(lines[0].text, "Incompatible 'redirect' collection : S2");
    EXPECT_EQ(lines[1].text, "Incompatible 'redirect' collection : S3");

    // An empty map gives a valid empty list, not an error.
    ASSERT_TRUE(helper.generateCollectionByMap("study", {}));
    EXPECT_EQ(helper.toString(),
              "{\"data\":[]," + kVersion + R"(,"links":{"self":")" + kBase + "\"}}");
}

class JsonApiListing : public Testing::MongoStandInTest
{
protected:
    // Builds a listCollections reply that reports success; a null cursor leaves the element out.
    // With "ok" at 1.0, a failure can only come from the shape of the cursor.
    static Poco::MongoDB::Document::Ptr cursorReply(const Poco::MongoDB::Document::Ptr& cursor)
    {
        Poco::MongoDB::Document::Ptr reply = new Poco::MongoDB::Document;
        if (!cursor.isNull())
            reply->add("cursor", cursor);
        reply->add("ok", 1.0);
        return reply;
    }
};

TEST_F(JsonApiListing, CollectionNamesWithoutOldCopies)
{
    // Only names that begin with "old-" in lower case are dropped, the bare "old-" among them.
    // "gold-x" has it further in, "Old-x" differs in case and "old" has no dash, so these three
    // stay.
    for (const char* name : {"study", "old-study", "version", "old-", "gold-x", "Old-x", "old"})
        insert("S1", name, withId(oid(1)));
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    // As with listDocuments, results are appended behind what the vector already holds.
    std::vector<std::string> names{"kept"};
    ASSERT_TRUE(helper.listCollections("S1", names));
    EXPECT_EQ(names,
              (std::vector<std::string>{"kept", "study", "version", "gold-x", "Old-x", "old"}));
    EXPECT_TRUE(helper.isOk());
}

// The driver refuses a reply without a cursor or a first batch; a batch's entries are read up
// to the first that is no document.
TEST_F(JsonApiListing, OddCollectionListReplies)
{
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    Poco::MongoDB::Document::Ptr noBatch = new Poco::MongoDB::Document;
    noBatch->add("id", static_cast<Poco::Int64>(0)).add("ns", std::string("S1.$cmd"));
    // First a reply with no cursor at all, then a cursor that lacks its first batch.
    for (const auto& cursor : {Poco::MongoDB::Document::Ptr(), noBatch})
    {
        std::vector<std::string> names;
        standIn().setReply("listCollections", cursorReply(cursor));
        EXPECT_FALSE(helper.listCollections("S1", names));
        EXPECT_EQ(helper.getStatus(), 500);
        EXPECT_NE(helper.toString().find("exception [bool JsonApiHelper::listCollections("),
                  std::string::npos)
            << helper.toString();
        // A refused reply adds no names.
        EXPECT_TRUE(names.empty());
    }

    Poco::MongoDB::Document::Ptr mixed = new Poco::MongoDB::Document;
    Poco::MongoDB::Array::Ptr batch = new Poco::MongoDB::Array;
    batch->addNewDocument("0").add("name", std::string("a"));
    // Reading stops at this string: "a" is returned, "c" is never reached, and the call still
    // succeeds.
    batch->add("1", std::string("b"));
    batch->addNewDocument("2").add("name", std::string("c"));
    mixed->add("firstBatch", batch);
    // A cursor id of 0 tells the client that there are no further batches to ask for.
    mixed->add("id", static_cast<Poco::Int64>(0)).add("ns", std::string("S1.$cmd"));
    standIn().setReply("listCollections", cursorReply(mixed));
    std::vector<std::string> names;
    EXPECT_TRUE(helper.listCollections("S1", names));
    EXPECT_EQ(names, std::vector<std::string>{"a"});
}

TEST_F(JsonApiListing, DocumentIdsMatchingAQuery)
{
    for (int n = 1; n <= 3; ++n)
    {
        auto entry = withId(oid(n));
        // Entries 1 and 2 link to oid(9) and entry 3 to oid(8), so the query below matches two of
        // three.
        link(*entry, "_link", "widget", n < 3 ? oid(9) : oid(8));
        insert("S1", "audit-log", entry);
    }
    Testing::LogCapture log("JsonApiHelper");
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    helper.reset();
    Poco::MongoDB::Document query;
    // The dotted name reaches into the link's sub-document, where the id is compared as text and
    // not as an ObjectId.
    query.add("_link.id", oid(9));
    std::vector<std::string> ids;
    ASSERT_TRUE(helper.listDocuments("S1", "audit-log", ids, query));
    EXPECT_EQ(ids, (std::vector<std::string>{oid(1), oid(2)}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_INFORMATION);
    // The line ends with the number of ids found, after the database, the collection and the text
    // of the query.
    EXPECT_EQ(log.lines()[0].text, "Cursor 'S1/audit-log' {" + query.toString() + "} 2");

    auto stringId = new Poco::MongoDB::Document;
    // This entry matches the query too, but its id is no ObjectId.
    stringId->add("_id", std::string("plain"));
    link(*stringId, "_link", "widget", oid(9));
    insert("S1", "audit-log", stringId);
    EXPECT_FALSE(helper.listDocuments("S1", "audit-log", ids, query));
    EXPECT_EQ(helper.getStatus(), 500);
    // The ids read before the failure stay in the vector, behind those of the first call. After a
    // false result a caller must not take the vector as complete or unchanged.
    EXPECT_EQ(ids, (std::vector<std::string>{oid(1), oid(2), oid(1), oid(2)}));
}

}  // namespace
