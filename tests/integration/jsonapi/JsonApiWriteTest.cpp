#include <Poco/String.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/Database.h"
#include "datamodel/Link.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/StudyInfo.h"
#include "jsonapi/JsonApiHelper.h"
#include "tests/support/BsonDocuments.h"
#include "tests/support/HeldLockForTest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RequestBody.h"
#include "tests/support/StoreSettings.h"

namespace
{

using Struct = Poco::Dynamic::Struct<std::string>;

// A fragment without braces, so that it can close an error document after its "errors" member and
// also stand alone as the whole body of a successful delete.
const std::string kVersion = R"("jsonapi":{"version":"1.0"})";

// Builds the complete reply text expected for a refusal without a source pointer. The status is
// sent as text under "type", and "title" comes before it. Tests compare the whole string, so
// member order counts: error(403, "x") gives {"errors":[{"title":"x","type":"403"}], followed by
// the version member.
std::string error(int status, const std::string& title)
{
    return R"({"errors":[{"title":")" + title + R"(","type":")" + std::to_string(status) +
           R"("}],)" + kVersion + "}";
}

// Gives the tests one widget w1 of version v1 that links two measurements of the same version.
// Link targets are stored as real documents, since writes are refused when a linked document
// cannot be found.
class JsonApiWrite : public Testing::MongoStandInTest
{
protected:
    const std::string w1 = oid(1), v1 = oid(11), m1 = oid(101), m2 = oid(102);

    void SetUp() override
    {
        MongoStandInTest::SetUp();
        auto widget = withId(w1);
        widget->add("name", std::string("a"));
        widget->add("keep", static_cast<Poco::Int32>(1));
        link(*widget, "_version", "version", v1);
        Poco::MongoDB::Array::Ptr links = new Poco::MongoDB::Array;
        // m1 is listed twice, at the first and third position, so that delete tests can tell
        // removing every link to a document from removing just the first one.
        link(*links, "0000000000", "measurement", m1);
        link(*links, "0000000001", "measurement", m2);
        link(*links, "0000000002", "measurement", m1);
        widget->add("_measurements", links);
        insert("S1", "widget", widget);
        for (const std::string& id : {m1, m2})
        {
            auto measurement = withId(id);
            measurement->add("name", "m" + id.substr(22));
            // The measurements belong to v1 like the widget. Were they in another version,
            // relation updates that link them would be refused with 409.
            link(*measurement, "_version", "version", v1);
            insert("S1", "measurement", measurement);
        }
        insert("S1", "version", withId(v1));
    }

    // Turns a stored document into text showing field order, BSON type numbers and values, or
    // "missing" when it is not there. Comparing this text from before and after a call shows that
    // a refused write left the document alone, down to types and order.
    std::string storedLayout(const std::string& collection, const std::string& id) const
    {
        const auto document = stored("S1", collection, id);
        return document.isNull() ? "missing" : Testing::layout(*document);
    }
};

TEST_F(JsonApiWrite, CreateStoresTheBodyAndAnswersWithTheNewResource)
{
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    std::string id;
    // Asserted rather than expected, because the lines below use the id that createDocument hands
    // back through its last argument.
    ASSERT_TRUE(helper.createDocument(
        "S1", "widget",
        Testing::parseBody(R"({"data":{"type":"widget","attributes":{"size":2,"name":"W"},)"
                           R"("relationships":{"versions":{"data":{"type":"version","id":")" +
                           v1 + R"("}}}}})"),
        id))
        << helper.toString();
    EXPECT_EQ(helper.getStatus(), 201);
    ASSERT_EQ(id.size(), 24u);
    // The numbers are BSON types: 7 an object id, 2 a string, 16 a 32-bit integer, 3 an embedded
    // document. The body sends size before name, yet name is stored first, and the "versions"
    // relationship becomes the single link field "_version".
    EXPECT_EQ(storedLayout("widget", id), "_id:7=" + id +
                                              R"( name:2="W" size:16=2 _version:3{id:2=")" + v1 +
                                              R"(" type:2="version"})");
    EXPECT_NE(helper.toString().find(R"("id":")" + id + R"(","links")"), std::string::npos);

    std::string refusedId;
    // A client may not choose the id. The output argument still receives a generated 24-character
    // id on refusal, which lets the test look under that id and find nothing stored.
    EXPECT_FALSE(helper.createDocument(
        "S1", "widget", Testing::parseBody(R"({"data":{"type":"widget","id":"x"}})"), refusedId));
    EXPECT_EQ(helper.toString(), error(403, "providing an id is not allowed."));
    EXPECT_EQ(refusedId.size(), 24u);
    EXPECT_EQ(storedLayout("widget", refusedId), "missing");

    // A document of a version is created in it.
    EXPECT_FALSE(helper.createDocument(
        "S1", "widget", Testing::parseBody(R"({"data":{"type":"widget"}})"), refusedId));
    // The message uses the relationship name of the request, "versions", and not the stored field
    // name "_version".
    EXPECT_EQ(
        helper.toString(),
        error(400, "'versions' is missing: a widget is created in the version it belongs to"));
    EXPECT_EQ(storedLayout("widget", refusedId), "missing");

    // The body that follows is valid and names a stored version, so the request gets through the
    // checks and reaches the insert that fails. This path words the title with a small "internal",
    // unlike the update and delete paths, and the comparison is exact.
    standIn().failCommand("insert", {.errmsg = "disk full"});
    EXPECT_FALSE(helper.createDocument(
        "S1", "widget",
        Testing::parseBody(R"({"data":{"type":"widget","relationships":{"versions":{"data":)"
                           R"({"type":"version","id":")" +
                           v1 + R"("}}}}})"),
        refusedId));
    EXPECT_EQ(helper.toString(), error(500, "internal db error: 'disk full'"));
}

TEST_F(JsonApiWrite, UpdateSetsTheGivenFieldsAndKeepsTheOthers)
{
    const std::string before = storedLayout("widget", w1);
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    ASSERT_TRUE(helper.updateDocumentByKeyValue(
        "S1", "widget", "_id", w1,
        Testing::parseBody(R"({"data":{"type":"widget","id":")" + w1 +
                           R"(","attributes":{"name":"b"}}})")));
    EXPECT_EQ(helper.getStatus(), 200);
    // The expected layout is the old one with a single value swapped: name:2="a" is 10 characters
    // long and is replaced by name:2="b". Any other difference, such as a lost "keep" or a moved
    // field, makes the comparison fail.
    std::string expected = before;
    expected.replace(expected.find(R"(name:2="a")"), 10, R"(name:2="b")");
    EXPECT_EQ(storedLayout("widget", w1), expected);
    // The reply shows "keep" although the request did not send it, so it describes the document as
    // stored and not merely the attributes received.
    EXPECT_NE(helper.toString().find(R"("attributes":{"keep":1,"name":"b"})"), std::string::npos);

    // Three ways an update by "_id" is refused: the body names another id than the query, the id
    // is well formed but not stored, and the id is too short to be an object id. The last is
    // answered as not found, just like the second.
    const struct
    {
        std::string id;
        std::string body;
        std::string reply;
    } refusals[] = {
        {w1, R"({"data":{"type":"widget","id":"other"}})",
         error(500, "UNPROCESSABLE ENTITY: field 'data.id' doesn't match with query")},
        {oid(404), R"({"data":{"type":"widget","id":")" + oid(404) + R"(","attributes":{"x":1}}})",
         R"({"errors":[{"source":{"pointer":"http://h/api/config/studies/S1/widget/)" + oid(404) +
             R"("},"title":"Object not found in db","type":"404"}],)" + kVersion + "}"},
        {"5a1", R"({"data":{"type":"widget","id":"5a1"}})",
         R"({"errors":[{"source":{"pointer":"http://h/api/config/studies/S1/widget/5a1"},)"
         R"("title":"Object not found in db","type":"404"}],)" +
             kVersion + "}"},
    };
    for (const auto& r : refusals)
    {
        EXPECT_FALSE(helper.updateDocumentByKeyValue("S1", "widget", "_id", r.id,
                                                     Testing::parseBody(r.body)));
        EXPECT_EQ(helper.toString(), r.reply) << r.id;
    }
    EXPECT_EQ(storedLayout("widget", w1), expected);
    // An update of an unknown id must not create the document, so this id is still absent after
    // its refused update.
    EXPECT_EQ(storedLayout("widget", oid(404)), "missing");

    // By "_id" the write and the read-back are one findAndModify, which fails as a command.
    standIn().failCommand("findAndModify", {.errmsg = "locked", .writeError = false});
    EXPECT_FALSE(helper.updateDocumentByKeyValue(
        "S1", "widget", "_id", w1,
        Testing::parseBody(R"({"data":{"type":"widget","id":")" + w1 +
                           R"(","attributes":{"name":"c"}}})")));
    EXPECT_EQ(helper.toString(), error(500, "Internal db error: 'locked'"));
}

TEST_F(JsonApiWrite, RelationUpdateReplacesTheLinkField)
{
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    // The widget starts with m1, m2, m1. Sending m2, m1 shows that the list is replaced as a whole
    // and keeps the order of the request, rather than being merged with the old one.
    ASSERT_TRUE(helper.updateRelation(
        "S1", "widget", w1, "_measurements",
        Testing::parseBody(R"({"data":[{"type":"measurement","id":")" + m2 +
                           R"("},{"type":"measurement","id":")" + m1 + R"("}]})")))
        << helper.toString();
    EXPECT_EQ(helper.getStatus(), 200);
    EXPECT_EQ(DataModel::Cfg::Link::readArray(*stored("S1", "widget", w1), "_measurements"),
              (std::vector<std::string>{m2, m1}));
    const std::string reply = helper.toString();
    // Compares positions in the reply text, so that the answer is known to list the links in their
    // new order too.
    EXPECT_LT(reply.find("\"id\":\"" + m2), reply.find("\"id\":\"" + m1));

    // Names that are not accepted as a link field: no leading underscore, a dot (which MongoDB
    // reads as a path), the key "_id", a dollar sign, a capital letter, and an underscore alone.
    // They share one 400 reply.
    for (const char* relation : {"measurements", "_a.b", "_id", "_$x", "_Upper", "_"})
    {
        EXPECT_FALSE(helper.updateRelation("S1", "widget", w1, relation,
                                           Testing::parseBody(R"({"data":null})")));
        EXPECT_EQ(helper.toString(), error(400, "failed to resolve requested URI")) << relation;
    }
    // A body without "data" is an error of its own, different from "data":null, which the loop
    // above sends.
    EXPECT_FALSE(
        helper.updateRelation("S1", "widget", w1, "_measurements", Testing::parseBody("{}")));
    EXPECT_EQ(helper.toString(),
              error(500, "UNPROCESSABLE ENTITY: missing mandatory field 'data'"));

    standIn().failCommand("update", {.errmsg = "refused"});
    // Linking the version the widget already has is allowed, so this request passes the checks and
    // reaches the failing update command. A relation is written with "update", whereas an update
    // by "_id" uses findAndModify.
    EXPECT_FALSE(helper.updateRelation(
        "S1", "widget", w1, "_version",
        Testing::parseBody(R"({"data":{"type":"version","id":")" + v1 + "\"}}")));
    EXPECT_EQ(helper.toString(), error(500, "Internal db error: 'refused'"));
}

TEST_F(JsonApiWrite, LinksMustNameStoredDocumentsBeforeAnythingIsWritten)
{
    const std::string before = storedLayout("widget", w1);
    const auto linkTo = [](const std::string& type, const std::string& id)
    { return R"({"type":")" + type + R"(","id":")" + id + "\"}"; };
    // The pointer in this reply leads to the linked document that was not found, not to the widget
    // being written.
    const auto missing = [](const std::string& type, const std::string& id)
    {
        return R"({"errors":[{"source":{"pointer":"http://h/api/config/studies/S1/)" + type + "/" +
               id + R"("},"title":"Related object not found in db: )" + type + " '" + id +
               R"('","type":"404"}],)" + kVersion + "}";
    };
    // Linkages that name no stored document. They cover collection names the API must not look
    // into, the text "null" as an id, an unknown id, and m1 looked for among versions although it
    // is a measurement. In the pair, m1 exists and the reply names the second link, oid(405). The
    // numeric id 101 is reported as the text "101".
    const struct
    {
        std::string linkage;  // the relationship's "data"
        std::string reply;
    } cases[] = {
        {"[" + linkTo("$cmd", "a.b") + "]", missing("$cmd", "a.b")},
        {"[" + linkTo("system.users", m1) + "]", missing("system.users", m1)},
        {"[" + linkTo("measurement", "null") + "]", missing("measurement", "null")},
        {"[" + linkTo("measurement", oid(404)) + "]", missing("measurement", oid(404))},
        {"[" + linkTo("version", m1) + "]", missing("version", m1)},
        {"[" + linkTo("measurement", m1) + "," + linkTo("measurement", oid(405)) + "]",
         missing("measurement", oid(405))},
        {R"([{"type":"measurement","id":101}])", missing("measurement", "101")},
    };
    // Sends the same linkage through all three write paths, create, update and relation update,
    // which must answer with identical text.
    for (const auto& c : cases)
    {
        JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
        std::string id;
        // The version link is valid here, so the measurements are the sole reason for the refusal.
        EXPECT_FALSE(helper.createDocument(
            "S1", "widget",
            Testing::parseBody(
                R"({"data":{"type":"widget","relationships":{"measurements":{"data":)" + c.linkage +
                R"(},"versions":{"data":)" + linkTo("version", v1) + "}}}}"),
            id));
        EXPECT_EQ(helper.toString(), c.reply) << c.linkage;
        EXPECT_EQ(storedLayout("widget", id), "missing");
        // The name "x" travels with the bad link. If attributes were written before the links are
        // checked, the layout comparison after the loop would show the new name.
        EXPECT_FALSE(helper.updateDocumentByKeyValue(
            "S1", "widget", "_id", w1,
            Testing::parseBody(
                R"({"data":{"type":"widget","id":")" + w1 +
                R"(","attributes":{"name":"x"},"relationships":{"measurements":{"data":)" +
                c.linkage + "}}}}")));
        EXPECT_EQ(helper.toString(), c.reply) << c.linkage;
        EXPECT_FALSE(helper.updateRelation("S1", "widget", w1, "_measurements",
                                           Testing::parseBody(R"({"data":)" + c.linkage + "}")));
        EXPECT_EQ(helper.toString(), c.reply) << c.linkage;
    }
    EXPECT_EQ(storedLayout("widget", w1), before);

    // One find per collection named (and one of the document's version), none without links.
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    // Taking the log also empties it. What was logged up to here is dropped, so the next take
    // holds just the commands of the update below.
    standIn().takeCommandLog();
    ASSERT_TRUE(helper.updateDocumentByKeyValue(
        "S1", "widget", "_id", w1,
        Testing::parseBody(R"({"data":{"type":"widget","id":")" + w1 +
                           R"(","relationships":{"measurements":{"data":[)" +
                           linkTo("measurement", m1) + "," + linkTo("measurement", m2) +
                           R"(]},"versions":{"data":)" + linkTo("version", v1) + "}}}}")))
        << helper.toString();
    using Logged = Testing::MongoStandIn::LoggedCommand;
    // The comparison includes the order, so the lookups are shown to come before the write. Two
    // measurement links cost a single find, and the write itself is one findAndModify that also
    // delivers the document for the reply.
    EXPECT_EQ(standIn().takeCommandLog(),
              (std::vector<Logged>{{"find", "S1", "widget", 0},
                                   {"find", "S1", "measurement", 0},
                                   {"find", "S1", "version", 0},
                                   {"findAndModify", "S1", "widget", 0}}));
    ASSERT_TRUE(helper.updateDocumentByKeyValue(
        "S1", "widget", "_id", w1,
        Testing::parseBody(R"({"data":{"type":"widget","id":")" + w1 +
                           R"(","attributes":{"name":"x"}}})")));
    // Without links, the write is all: it answers with the document as it is then.
    EXPECT_EQ(standIn().takeCommandLog(),
              (std::vector<Logged>{{"findAndModify", "S1", "widget", 0}}));
}

TEST_F(JsonApiWrite, LinksFitTheirFieldAndStayInTheDocumentsVersion)
{
    // Version v2 with its own measurement, widget and schedule; an event and a schedule of v1.
    const std::string v2 = oid(12), m3 = oid(103), w2 = oid(2), e1 = oid(201), s1 = oid(301),
                      s2 = oid(302);
    insert("S1", "version", withId(v2));
    // Stores a document with nothing but an id and a version link, which is all the version checks
    // need. It captures by reference and calls the fixture's insert, so it is meant for use within
    // this test.
    const auto item =
        [&](const std::string& collection, const std::string& id, const std::string& version)
    {
        auto document = withId(id);
        link(*document, "_version", "version", version);
        insert("S1", collection, document);
    };
    item("measurement", m3, v2);
    item("widget", w2, v2);
    item("scheduled-event", e1, v1);
    item("schedule", s1, v1);
    item("schedule", s2, v2);
    const auto linkTo = [](const std::string& type, const std::string& id)
    { return R"({"type":")" + type + R"(","id":")" + id + "\"}"; };
    const auto list = [&](const std::string& type, const std::vector<std::string>& ids)
    {
        std::string text;
        for (const std::string& id : ids)
            text += (text.empty() ? "" : ",") + linkTo(type, id);
        return "[" + text + "]";
    };
    // One link more than the limit of 1000. None of these ids, oid(1000) to oid(2000), is stored,
    // so getting the limit message instead of "not found" shows that the count is checked before
    // the links are looked up.
    std::vector<std::string> many;
    for (int n = 0; n < 1001; ++n)
        many.push_back(oid(1000 + n));
    // Starts with the quote that closes the id placed before it in the message.
    const std::string otherVersion = "' of another version";
    // The rows run in order on one store, and accepted rows change it. Status 400 answers a list
    // that is wrong in itself: a wrong type, a repeated id or too many links. Status 409 answers a
    // link that conflicts with the version of the document. A version document has no "_version"
    // link here, so its schedules are measured against its own id: s1 of v1 is accepted and s2 of
    // v2 is not.
    const struct
    {
        std::string collection;
        std::string id;
        std::string relation;
        std::string linkage;
        std::string reply;  // empty: accepted
    } cases[] = {
        {"widget", w1, "_measurements", list("measurement", {m3}),
         error(409, "'_measurements' links measurement '" + m3 + otherVersion)},
        {"widget", w1, "_measurements", list("widget", {w2}),
         error(400,
               "'_measurements' of a widget holds measurement documents, not widget '" + w2 + "'")},
        {"widget", w1, "_version", linkTo("version", v2),
         error(409,
               "'_version' of a widget is not changed: a document stays in the version it "
               "belongs to")},
        {"scheduled-event", e1, "_widgets", list("widget", {w1, w1}),
         error(400, "'_widgets' names widget '" + w1 + "' twice")},
        {"scheduled-event", e1, "_widgets", list("widget", many),
         error(400, "'_widgets' holds at most 1000 links")},
        {"version", v1, "_schedules", list("schedule", {s1, s2}),
         error(409, "'_schedules' links schedule '" + s2 + otherVersion)},
        {"widget", w1, "_version", linkTo("version", v1), ""},
        {"version", v1, "_schedules", list("schedule", {s1}), ""},
        // Ids in either case, stored in lower case.
        {"widget", w1, "_measurements", list("measurement", {Poco::toUpper(m2), m1}), ""},
    };
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    for (const auto& c : cases)
    {
        // Taken anew for each row, because an accepted row may have changed the same document.
        const std::string before = storedLayout(c.collection, c.id);
        const bool accepted =
            helper.updateRelation("S1", c.collection, c.id, c.relation,
                                  Testing::parseBody(R"({"data":)" + c.linkage + "}"));
        // The linkage in the failure message is cut at 200 characters, since the one with 1001
        // links runs to about 50,000.
        EXPECT_EQ(accepted, c.reply.empty()) << c.relation << " " << c.linkage.substr(0, 200);
        if (!accepted)
        {
            EXPECT_EQ(helper.toString(), c.reply) << c.relation;
            EXPECT_EQ(storedLayout(c.collection, c.id), before) << c.relation;
        }
    }
    // The last row is the one that set this list, so its order m2, m1 is what must remain.
    EXPECT_EQ(DataModel::Cfg::Link::readArray(*stored("S1", "widget", w1), "_measurements"),
              (std::vector<std::string>{m2, m1}));

    // A new document links within the version it names, and names one.
    const auto create = [&](const std::string& relationships, std::string& id)
    {
        return helper.createDocument(
            "S1", "widget",
            Testing::parseBody(R"({"data":{"type":"widget","relationships":{)" + relationships +
                               "}}}"),
            id);
    };
    std::string id;
    // The new widget names v2 while m1 belongs to v1. The check has to use the version given in
    // the request, since nothing is stored yet to compare with. The same request with m3, which
    // belongs to v2, is accepted below.
    EXPECT_FALSE(create(R"("versions":{"data":)" + linkTo("version", v2) +
                            R"(},"measurements":{"data":)" + list("measurement", {m1}) + "}",
                        id));
    EXPECT_EQ(helper.toString(),
              error(409, "'_measurements' links measurement '" + m1 + otherVersion));
    EXPECT_EQ(storedLayout("widget", id), "missing");
    EXPECT_TRUE(create(R"("versions":{"data":)" + linkTo("version", v2) +
                           R"(},"measurements":{"data":)" + list("measurement", {m3}) + "}",
                       id))
        << helper.toString();
    // m1 and m3 belong to different versions, yet the reply is about the missing version link:
    // without one there is nothing to compare the measurements with.
    EXPECT_FALSE(create(R"("measurements":{"data":)" + list("measurement", {m1, m3}) + "}", id));
    EXPECT_EQ(
        helper.toString(),
        error(400, "'versions' is missing: a widget is created in the version it belongs to"));
    EXPECT_EQ(storedLayout("widget", id), "missing");
    // An update of the document's version is refused as its relationship is.
    EXPECT_FALSE(helper.updateDocumentByKeyValue(
        "S1", "widget", "_id", w1,
        Testing::parseBody(R"({"data":{"type":"widget","id":")" + w1 +
                           R"(","relationships":{"versions":{"data":)" + linkTo("version", v2) +
                           "}}}}")));
    EXPECT_EQ(helper.getStatus(), 409);
}

TEST_F(JsonApiWrite, TheStudysVersionListChangesOnlyByAReorderAndNamesItsActiveVersion)
{
    using DataModel::Cfg::StudyInfo;
    const std::string s1 = oid(50), v2 = oid(12), v3 = oid(13);
    insert("S1", "version", withId(v2));
    insert("S1", "version", withId(v3));
    auto study = withId(s1);
    study->add("name", std::string("P1"));
    link(*study, "_active-version", "version", v1);
    // The study lists v1 and v2. v3 is stored as a document but not listed, which separates
    // "exists" from "is one of the study's versions" in the rows below.
    DataModel::Cfg::Link::writeArray(*study, "_versions", "version", {v1, v2});
    insert("S1", "study", study);
    DataModel::Cfg::Database database("S1");
    // The study as a request would have read it before writing. It is loaded once and handed to
    // the calls below, which lets the test change the stored study behind its back later.
    const auto read = StudyInfo::create(&database);
    {
        DataModel::Cfg::MongoConnection connection(host(), static_cast<int>(port()));
        ASSERT_EQ(connection.loadSingleItem(*read), 1u);
    }
    // Hides the fixture method of the same name. It loads the study afresh over its own connection
    // and returns the active version id, then the last two hex digits of the listed ids in order.
    // With oid(12) ending in 0c and oid(11) in 0b, v1 + ": 0c 0b" means v1 is active and the list
    // is v2, v1.
    const auto stored = [&]
    {
        DataModel::Cfg::Database again("S1");
        const auto info = StudyInfo::create(&again);
        DataModel::Cfg::MongoConnection(host(), static_cast<int>(port())).loadSingleItem(*info);
        std::string text = info->activeVersionId() + ":";
        for (const std::string& id : info->versionIds())
            text += " " + id.substr(22);
        return text;
    };
    const auto version = [](const std::string& id)
    { return R"({"type":"version","id":")" + id + "\"}"; };
    const std::string versions =
        error(409,
              "a study's versions are added and removed only through /api/config (import, copy, "
              "sync, remove)");
    const std::string active = error(409, "the active version must be one of the study's versions");
    // The last member is the state after the row, so it carries over from row to row: the first
    // row swaps the list, and the later "_versions" rows must leave that order alone. Leaving out
    // v1 or adding v3 is a 409, while a repeated id or a single object in place of a list is a
    // 400. The active version may move to v2, but not to v3 or to a widget.
    const struct
    {
        std::string relation;
        std::string linkage;
        std::string reply;  // empty: accepted
        std::string stored;
    } cases[] = {
        {"_versions", "[" + version(v2) + "," + version(v1) + "]", "", v1 + ": 0c 0b"},
        {"_versions", "[" + version(v2) + "]", versions, v1 + ": 0c 0b"},
        {"_versions", "[" + version(v2) + "," + version(v1) + "," + version(v3) + "]", versions,
         v1 + ": 0c 0b"},
        {"_versions", "[" + version(v2) + "," + version(v1) + "," + version(v1) + "]",
         error(400, "'_versions' names version '" + v1 + "' twice"), v1 + ": 0c 0b"},
        {"_versions", version(v1),
         error(400, "'_versions' of a study takes a list of resource identifiers"), v1 + ": 0c 0b"},
        {"_active-version", version(v2), "", v2 + ": 0c 0b"},
        {"_active-version", version(v3), active, v2 + ": 0c 0b"},
        {"_active-version", "[" + version(v1) + "]",
         error(400, "'_active-version' of a study takes one resource identifier or null"),
         v2 + ": 0c 0b"},
        {"_active-version", R"({"type":"widget","id":")" + w1 + "\"}", active, v2 + ": 0c 0b"},
    };
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    for (const auto& c : cases)
    {
        const bool accepted =
            helper.updateRelation("S1", "study", s1, c.relation,
                                  Testing::parseBody(R"({"data":)" + c.linkage + "}"), read.get());
        EXPECT_EQ(accepted, c.reply.empty()) << c.relation << " " << c.linkage;
        if (!accepted)
        {
            EXPECT_EQ(helper.toString(), c.reply) << c.relation << " " << c.linkage;
        }
        // Checked for accepted and refused rows alike, so a refusal that still wrote something
        // would show up here.
        EXPECT_EQ(stored(), c.stored) << c.relation << " " << c.linkage;
    }
    // The same rules for the study document's relationships.
    EXPECT_FALSE(helper.updateDocumentByKeyValue(
        "S1", "study", "_id", s1,
        Testing::parseBody(R"({"data":{"type":"study","id":")" + s1 +
                           R"(","relationships":{"versions":{"data":[)" + version(v1) + "]}}}}"),
        read.get()));
    EXPECT_EQ(helper.toString(), versions);

    // A list another writer changed since the request read it is not overwritten.
    Poco::MongoDB::Document added;
    // Adds v3 directly in the store, past the helper. The stored list is now v2, v1, v3, while the
    // study read earlier knows v1 and v2.
    DataModel::Cfg::Link::write(added.addNewDocument("$addToSet"), "_versions", "version", v3);
    ASSERT_TRUE(client().update("S1", "study", *withId(s1), added).succeeded());
    const std::string changed =
        error(409, "the study's versions changed meanwhile; read the study again");
    // The request is a plain reorder of the two versions known from the earlier read, so it passes
    // that rule. It is refused because the stored list has gained v3, which writing the two links
    // would have dropped.
    EXPECT_FALSE(helper.updateRelation(
        "S1", "study", s1, "_versions",
        Testing::parseBody("{\"data\":[" + version(v1) + "," + version(v2) + "]}"), read.get()));
    EXPECT_EQ(helper.toString(), changed);
    Poco::MongoDB::Document pulled;
    // Removes v1 from the stored list. The earlier read still lists it, so making v1 active looks
    // valid by that read and must fail against the store; otherwise the active version would be
    // one the study no longer has.
    pulled.addNewDocument("$pull").addNewDocument("_versions").add("id", v1);
    ASSERT_TRUE(client().update("S1", "study", *withId(s1), pulled).succeeded());
    EXPECT_FALSE(helper.updateRelation("S1", "study", s1, "_active-version",
                                       Testing::parseBody(R"({"data":)" + version(v1) + "}"),
                                       read.get()));
    EXPECT_EQ(helper.toString(), changed);
    // The list shows the two direct changes, v3 added and v1 removed, and v2 is still active, so
    // neither refused request wrote anything.
    EXPECT_EQ(stored(), v2 + ": 0c 0d");
    // A study document that is not stored is not found, as without the rules.
    EXPECT_FALSE(helper.updateRelation("S1", "study", oid(404), "_active-version",
                                       Testing::parseBody(R"({"data":)" + version(v2) + "}"),
                                       read.get()));
    EXPECT_EQ(helper.getStatus(), 404);
}

TEST_F(JsonApiWrite, IdentifierMembersFollowTheAttributeNameRule)
{
    const std::string before = storedLayout("widget", w1);
    // The "$gt" sits one level down, inside the value of "id". It would be a query operator to
    // MongoDB, so member names must be checked inside nested values and not just at the top of the
    // identifier.
    const std::string identifier = R"({"id":{"$gt":""},"type":"version"})";
    const std::string refused =
        error(500, "UNPROCESSABLE ENTITY: identifier member name '$gt' is not allowed");

    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    EXPECT_FALSE(helper.updateRelation("S1", "widget", w1, "_version",
                                       Testing::parseBody(R"({"data":)" + identifier + "}")));
    EXPECT_EQ(helper.toString(), refused);
    std::string id;
    // The request has no "versions" relationship either, but the reply is about the member name,
    // so that check comes before the one for the missing version.
    EXPECT_FALSE(helper.createDocument(
        "S1", "widget",
        Testing::parseBody(R"({"data":{"type":"widget","relationships":{"version":{"data":)" +
                           identifier + "}}}}"),
        id));
    EXPECT_EQ(helper.toString(), refused);
    EXPECT_EQ(storedLayout("widget", id), "missing");
    EXPECT_EQ(storedLayout("widget", w1), before);
}

TEST_F(JsonApiWrite, DeleteRelationPullsEveryLinkToTheDocument)
{
    Testing::LogCapture log("JsonApiHelper");
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    ASSERT_TRUE(helper.deleteRelation("S1", "widget", w1, "_measurements", m1));
    // A successful removal answers with the version member alone and no data.
    EXPECT_EQ(helper.toString(), "{" + kVersion + "}");
    // Both links to m1, at the first and third position, are gone after one call.
    EXPECT_EQ(DataModel::Cfg::Link::readArray(*stored("S1", "widget", w1), "_measurements"),
              std::vector<std::string>{m2});
    ASSERT_EQ(log.lines().size(), 1u);
    // Rebuilds the selector and update that the log line should show. The document is selected by
    // an object id, while the id inside a link is a string. With the wrong type in either place,
    // nothing would match.
    Poco::MongoDB::Document selector, update;
    selector.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(w1)));
    update.addNewDocument("$pull").addNewDocument("_measurements").add("id", m1);
    EXPECT_EQ(log.lines()[0].text,
              "Update 'S1/widget' {" + selector.toString() + "," + update.toString() + "}");

    // Removing a link that is not in the list counts as success.
    ASSERT_TRUE(helper.deleteRelation("S1", "widget", w1, "_measurements", oid(999)));
    // "_version" holds one embedded document and not an array, and MongoDB refuses to pull from
    // such a field. The rest of the title is the server's own text, so the check covers just its
    // beginning: rfind from position 0 returns 0 when the reply starts with the given text.
    EXPECT_FALSE(helper.deleteRelation("S1", "widget", w1, "_version", m1));
    EXPECT_EQ(helper.getStatus(), 500);
    EXPECT_EQ(helper.toString().rfind(R"({"errors":[{"title":"Internal db error: ')", 0), 0u)
        << helper.toString();

    standIn().failCommand("update", {.errmsg = "refused"});
    EXPECT_FALSE(helper.deleteRelation("S1", "widget", w1, "_measurements", m2));
    EXPECT_EQ(helper.toString(), error(500, "Internal db error: 'refused'"));
}

TEST_F(JsonApiWrite, DeletePairedRelationKeepsTheListsSideBySide)
{
    // The widget names m1 at its first and third position; its type information has only two.
    Poco::MongoDB::Array::Ptr information = new Poco::MongoDB::Array;
    information->addNewDocument("0000000000").add("unit", std::string("A"));
    information->addNewDocument("0000000001").add("unit", std::string("B"));
    Poco::MongoDB::Document set;
    set.addNewDocument("$set").add("type-information", information);
    ASSERT_TRUE(client().update("S1", "widget", *withId(w1), set).succeeded());
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    ASSERT_TRUE(
        helper.deletePairedRelation("S1", "widget", w1, "_measurements", m1, "type-information"))
        << helper.toString();
    const auto widget = stored("S1", "widget", w1);
    // The surviving element moves from index 1 to index 0 in both lists, so link and type
    // information still match by position.
    EXPECT_EQ(Testing::layout(*widget->get<Poco::MongoDB::Array::Ptr>("_measurements")),
              R"(0:3{type:2="measurement" id:2=")" + m2 + R"("})");
    EXPECT_EQ(Testing::layout(*widget->get<Poco::MongoDB::Array::Ptr>("type-information")),
              R"(0:3{unit:2="B"})");
    // The count is rewritten together with the lists, as a 64-bit integer; reading it as that type
    // depends on this.
    EXPECT_EQ(widget->get<Poco::Int64>("number-of-measurements"), 1);
    // Nothing to remove, and a document without the lists: nothing changes.
    const std::string after = storedLayout("widget", w1);
    ASSERT_TRUE(helper.deletePairedRelation("S1", "widget", w1, "_measurements", oid(999),
                                            "type-information"));
    // This measurement has neither list, and the call still reports success.
    ASSERT_TRUE(helper.deletePairedRelation("S1", "measurement", m2, "_measurements", m1,
                                            "type-information"));
    EXPECT_EQ(storedLayout("widget", w1), after);

    standIn().failCommand("update", {.errmsg = "refused"});
    EXPECT_FALSE(
        helper.deletePairedRelation("S1", "widget", w1, "_measurements", m2, "type-information"));
    EXPECT_EQ(helper.toString(), error(500, "Internal db error: 'refused'"));
}

TEST_F(JsonApiWrite, PairedDeletesAtOnceEachTakeOutTheirOwnLink)
{
    // Round by round, two helpers take one measurement each out of the same widget at once:
    // neither is listed afterwards, and the third keeps its type information.
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round)
    {
        // Ids differ from round to round: 600 to 602 in the first and 657 to 659 in the last. A
        // link left over from an earlier round can therefore not pass for one of the current
        // round.
        const std::vector<std::string> listed{oid(600 + 3 * round), oid(601 + 3 * round),
                                              oid(602 + 3 * round)};
        Poco::MongoDB::Document update;
        auto& set = update.addNewDocument("$set");
        // Written straight through the client, so these ids need no stored measurements behind
        // them, which the helper would demand.
        DataModel::Cfg::Link::writeArray(set, "_measurements", "measurement", listed);
        Poco::MongoDB::Array::Ptr information = new Poco::MongoDB::Array;
        for (int n = 0; n < 3; ++n)
            information->addNewDocument(DataModel::Cfg::Link::elementName(n))
                .add("unit", "U" + std::to_string(n));
        set.add("type-information", information);
        ASSERT_TRUE(client().update("S1", "widget", *withId(w1), update).succeeded());

        // Holds both threads until their helpers are built, so that the two deletes start as close
        // together as possible.
        std::latch start(2);
        // Sized before the threads start. A thread writes just its own element, so no lock is
        // needed, and the main thread reads them after joining.
        std::vector<std::string> replies(2);
        std::vector<std::thread> threads;
        for (int n = 0; n < 2; ++n)
            threads.emplace_back(
                [&, n]
                {
                    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
                    start.arrive_and_wait();
                    if (!helper.deletePairedRelation("S1", "widget", w1, "_measurements", listed[n],
                                                     "type-information"))
                        replies[n] = helper.toString();
                });
        for (auto& thread : threads)
            thread.join();
        // Two empty strings mean that both deletes succeeded; a failed one leaves its reply here.
        EXPECT_EQ(replies, std::vector<std::string>(2)) << "round " << round;
        const auto widget = stored("S1", "widget", w1);
        // If one delete wrote back a list it had read before the other finished, a removed link
        // would reappear here. Checking "U2" below also catches positions that were computed from
        // an outdated list, which would leave the third link with another one's entry.
        ASSERT_EQ(DataModel::Cfg::Link::readArray(*widget, "_measurements"),
                  std::vector<std::string>{listed[2]})
            << "round " << round;
        EXPECT_EQ(Testing::layout(*widget->get<Poco::MongoDB::Array::Ptr>("type-information")),
                  R"(0:3{unit:2="U2"})");
        EXPECT_EQ(widget->get<Poco::Int64>("number-of-measurements"), 1);
    }
}

TEST_F(JsonApiWrite, DeleteOneOrEveryMatch)
{
    for (int n = 0; n < 3; ++n)
    {
        auto twin = withId(oid(300 + n));
        // Two documents share the code "same" and the third differs, so that deleting by "code"
        // can be seen to take both matches and spare the other.
        twin->add("code", std::string(n < 2 ? "same" : "other"));
        insert("S1", "twins", twin);
    }
    Testing::LogCapture log("JsonApiHelper");
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    ASSERT_TRUE(helper.deleteDocumentByKeyValue("S1", "widget", "_id", w1));
    EXPECT_EQ(helper.getStatus(), 204);
    EXPECT_EQ(helper.toString(), "{" + kVersion + "}");
    EXPECT_EQ(storedLayout("widget", w1), "missing");

    ASSERT_TRUE(helper.deleteDocumentByKeyValue("S1", "twins", "code", "same"));
    EXPECT_EQ(helper.getStatus(), 204);
    EXPECT_EQ(storedLayout("twins", oid(300)), "missing");
    EXPECT_EQ(storedLayout("twins", oid(301)), "missing");
    EXPECT_NE(storedLayout("twins", oid(302)), "missing");

    // Deleting a document that is not there is a success with 204, just like deleting one that is.
    ASSERT_TRUE(helper.deleteDocumentByKeyValue("S1", "widget", "_id", oid(404)));
    EXPECT_EQ(helper.getStatus(), 204);
    const auto lines = log.lines();
    // One line per call, including the call that found nothing. When the key is not "_id", the
    // logged path ends after the collection and the value is left out, as in the second line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "DeleteDocument 'S1/widget/" + w1 + "'");
    EXPECT_EQ(lines[1].text, "DeleteDocument 'S1/twins/'");

    standIn().failCommand("delete", {.errmsg = "refused"});
    EXPECT_FALSE(helper.deleteDocumentByKeyValue("S1", "measurement", "_id", m1));
    EXPECT_EQ(helper.toString(), error(500, "Internal db error: 'refused'"));
    // The refused delete must leave the document in place as well as report the error.
    EXPECT_NE(storedLayout("measurement", m1), "missing");
}

TEST_F(JsonApiWrite, ConcurrentDeletesEachSeeTheirOwnResult)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 15;
    // Only the even threads get documents: databases T0, T2, T4 and T6 receive 15 items each, one
    // for every round. Separate databases keep the threads from deleting each other's items.
    for (int t = 0; t < kThreads; t += 2)
        for (int r = 0; r < kRounds; ++r)
            insert("T" + std::to_string(t), "item", withId(oid(r)));

    // One slot per thread, created up front, so the threads can write at the same time without a
    // lock.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                const std::string database = "T" + std::to_string(t);
                // Odd threads name no collection, which the server refuses with a text naming the
                // thread's own database.
                const std::string collection = t % 2 == 0 ? "item" : "";
                for (int r = 0; r < kRounds; ++r)
                {
                    // A new helper per round, so that status and text belong to this delete and
                    // not to an earlier one.
                    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
                    const bool deleted =
                        helper.deleteDocumentByKeyValue(database, collection, "_id", oid(r));
                    const std::string reply = helper.toString();
                    // An even thread must see success and find its own item gone. An odd one must
                    // see a 500 whose text names its own database, such as 'T1. for thread 1. If
                    // results were shared between threads, an error would turn up in an even
                    // thread or name the wrong database.
                    const bool expected =
                        t % 2 == 0 ? deleted && helper.getStatus() == 204 &&
                                         stored(database, collection, oid(r)).isNull()
                                   : !deleted && helper.getStatus() == 500 &&
                                         reply.find("Internal db error: '") != std::string::npos &&
                                         reply.find("'" + database + ".") != std::string::npos;
                    // Keeps the first unexpected reply of a thread, which later rounds do not
                    // overwrite.
                    if (!expected && failures[t].empty())
                        failures[t] = reply;
                }
            });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(JsonApiWrite, EveryWriteUnderALockWhoseFenceMovedOnIsRefusedBeforeItIsSent)
{
    // A newer taking of the study's lock raised the fence of the study document.
    auto study = withId(oid(500));
    // The stored fence stands at 2 with holder "newer", while the lock built below holds 1 as
    // "older". It is thus the outdated one of the two.
    study->add(DataModel::Cfg::HeldStudyLock::fenceEpochField, static_cast<Poco::Int64>(2));
    study->add(DataModel::Cfg::HeldStudyLock::fenceHolderField, std::string("newer"));
    insert("S1", DataModel::Cfg::StudyInfo::collectionName, study);
    const Testing::HeldLockForTest stale("S1", 1, "older");
    // Covers the two documents that the writes below aim at, joined into one text, so a single
    // comparison shows a change to either.
    const std::string before = storedLayout("widget", w1) + storedLayout("measurement", m1);
    // The names serve the failure messages. Without the fence these calls would have something to
    // do, since m1 is stored and the widget links it, so an unchanged store really comes from the
    // refusal.
    const std::vector<std::pair<const char*, std::function<bool(JsonApiHelper&)>>> writes = {
        {"deleteDocumentByKeyValue", [&](JsonApiHelper& helper)
         { return helper.deleteDocumentByKeyValue("S1", "measurement", "_id", m1); }},
        {"deleteRelation", [&](JsonApiHelper& helper)
         { return helper.deleteRelation("S1", "widget", w1, "_measurements", m1); }},
        {"deleteMatching",
         [&](JsonApiHelper& helper)
         {
             Poco::MongoDB::Document query;
             query.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(m1)));
             return helper.deleteMatching("S1", "measurement", query);
         }},
        {"pullLinks", [&](JsonApiHelper& helper)
         { return helper.pullLinks("S1", "widget", "_measurements", {m1}); }},
    };
    for (const auto& [name, write] : writes)
    {
        JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
        // The helper is given the address of the lock, which is declared outside the loop and
        // outlives the helpers.
        helper.fenceWritesWith(&stale);
        // A lost lock is reported by an exception, not by returning false with an error text as
        // the other refusals are, so callers have to handle it separately.
        EXPECT_THROW(write(helper), StudyBusyException) << name;
        EXPECT_EQ(storedLayout("widget", w1) + storedLayout("measurement", m1), before) << name;
    }
}

}  // namespace
