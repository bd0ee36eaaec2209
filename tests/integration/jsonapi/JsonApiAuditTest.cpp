#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/Measurement.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "jsonapi/JsonApiHelper.h"
#include "tests/support/BsonDocuments.h"
#include "tests/support/RequestBody.h"
#include "tests/support/StoreSettings.h"

namespace
{

using Struct = Poco::Dynamic::Struct<std::string>;

class JsonApiAudit : public Testing::MongoStandInTest
{
protected:
    // Ids of the stored fixture items, filled by SetUp. v1 and v2 hold the ids of the versions
    // named "v1" and "v2", so a body is built with the id while the expected entry shows the name.
    std::string measurement, widget, event, study, v1, v2;

    // A failed ASSERT in here is fatal for the set-up, and GoogleTest then skips the test body, so
    // the tests can rely on the ids and on both updates below.
    void SetUp() override
    {
        MongoStandInTest::SetUp();
        DataModel::Cfg::Database fixture("S1");
        auto version1 = DataModel::Cfg::StudyVersion::create(&fixture);
        version1->setName("v1");
        auto version2 = DataModel::Cfg::StudyVersion::create(&fixture);
        version2->setName("v2");
        auto info = DataModel::Cfg::StudyInfo::create(&fixture);
        info->setName("Study");
        info->addVersion(version1);
        info->addVersion(version2);
        auto weight = DataModel::Cfg::Measurement::create(&fixture);
        weight->setName("Weight");
        auto shown = DataModel::Cfg::Widget::create(&fixture);
        shown->setName("W1");
        auto visit = DataModel::Cfg::ScheduledEvent::create(&fixture);
        visit->setName("Visit");
        visit->addWidget(shown);
        auto lease = client();
        ASSERT_TRUE(fixture.store(lease));
        measurement = weight->id();
        widget = shown->id();
        event = visit->id();
        study = info->id();
        v1 = version1->id();
        v2 = version2->id();

        // Fields the data model does not know, and the active version.
        Poco::MongoDB::Document set;
        // The $set adds these fields beside the ones the model stored. The chain ends inside the
        // nested document: addNewDocument returns the new child, so "b" and "a" become members of
        // "condition", in that order. The update test sends "unit" and "condition" back unchanged
        // and "gone" as null.
        set.addNewDocument("$set")
            .add("unit", std::string("kg"))
            .add("gone", std::string("old"))
            .add("description", static_cast<Poco::Int32>(7))  // not the class's own type
            .addNewDocument("condition")
            .add("b", static_cast<Poco::Int32>(2))
            .add("a", static_cast<Poco::Int32>(1));
        ASSERT_TRUE(lease.update("S1", "measurement", *withId(measurement), set).succeeded());
        Poco::MongoDB::Document active;
        // Makes v1 the active version, which is the old value that the study tests start from.
        link(active.addNewDocument("$set"), "_active-version", "version", v1);
        ASSERT_TRUE(lease.update("S1", "study", *withId(study), active).succeeded());
    }

    // "who | what | linked type:id" of every stored entry, in the order written.
    static std::vector<std::string> entries()
    {
        std::vector<std::string> lines;
        for (const auto& entry : client().find("S1", "audit-log", Poco::MongoDB::Document()))
        {
            // The link is a nested document whose type and id are both read as strings. An entry
            // that lacks one of them makes get() throw, which fails the test instead of giving a
            // shortened line.
            const auto link = entry->get<Poco::MongoDB::Document::Ptr>("_link");
            lines.push_back(entry->get<std::string>("name") + " | " +
                            entry->get<std::string>("description") + " | " +
                            link->get<std::string>("type") + ":" + link->get<std::string>("id"));
        }
        return lines;
    }

    std::string storedLayout(const std::string& collection, const std::string& id) const
    {
        return Testing::layout(*stored("S1", collection, id));
    }

    // Reads the resource as it is stored at the time of the call, so an update test has to call it
    // before it changes the document. It uses a reader of its own, which leaves the status of the
    // helper under test alone. EXPECT_TRUE is needed because ASSERT macros return without a value
    // and do not compile in a function that returns one.
    Poco::JSON::Object::Ptr resourceOf(const std::string& collection, const std::string& id)
    {
        JsonApiHelper reader("/api/config/studies", Testing::storeSettings());
        Poco::JSON::Object::Ptr resource = new Poco::JSON::Object;
        std::string ignored;
        EXPECT_TRUE(reader.generateDocument("S1", collection, "_id", id, *resource, ignored));
        return resource;
    }

    // Gives the study as currently stored, with its link to the active version. The audit takes
    // the old version name from such an item.
    std::shared_ptr<DataModel::Cfg::StudyInfo> studyItem(DataModel::Cfg::Database& database)
    {
        auto info = DataModel::Cfg::StudyInfo::create(&database);
        info->fromMongoDB(*stored("S1", "study", study));
        return info;
    }
};

// The four-argument form plus body records a creation: one entry for the document, then one for
// each recorded attribute in name order, not body order. Here name, range and unit are recorded;
// the empty string, the null, "number", "sequence" and the relationship are not. The range is
// written as JSON without its "pin".
TEST_F(JsonApiAudit, CreateRecordsTheDocumentAndEachAttributeWithAValue)
{
    // Credentials ("pin", "apiKey") are recorded nowhere, as in the request-level audit log.
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    const Struct body = Testing::parseBody(
        R"({"data":{"type":"measurement","attributes":{"name":"Pulse","number":3,"unit":"bpm",)"
        R"("empty":"","nothing":null,"range":{"max":200,"min":30,"pin":"p-1"},"sequence":1,)"
        R"("apiKey":"k-1"},)"
        R"("relationships":{"versions":{"data":{"type":"version","id":")" +
        v1 + R"("}}}}})");
    std::string id;
    ASSERT_TRUE(helper.createDocument("S1", "measurement", body, id));
    // Taken between the creation and the audit, so the comparison further down proves that writing
    // the entries does not alter the new document.
    const std::string created = storedLayout("measurement", id);
    ASSERT_TRUE(helper.writeAuditEntry("ann", "S1", "measurement", id, body));
    // The 201 set by the creation has to survive the audit, because the same helper goes on to
    // provide the reply.
    EXPECT_EQ(helper.getStatus(), 201);
    const std::string link = " | measurement:" + id;
    EXPECT_EQ(entries(),
              (std::vector<std::string>{
                  "ann | CREATE: collection 'measurement', new value: 'Pulse'." + link,
                  "ann | CREATE: 'measurement.name', new value: 'Pulse'." + link,
                  R"(ann | CREATE: 'measurement.range', new value: '{"max":200,"min":30}'.)" + link,
                  "ann | CREATE: 'measurement.unit', new value: 'bpm'." + link}));
    EXPECT_EQ(storedLayout("measurement", id), created);

    // Collections without an item type get no entry.
    std::string other;
    const Struct plain =
        Testing::parseBody(R"({"data":{"type":"notes","attributes":{"name":"n"}}})");
    ASSERT_TRUE(helper.createDocument("S1", "notes", plain, other));
    // Having nothing to record counts as success: the result is true and the count stays at the
    // four entries from above.
    EXPECT_TRUE(helper.writeAuditEntry("ann", "S1", "notes", other, plain));
    EXPECT_EQ(entries().size(), 4u);
}

TEST_F(JsonApiAudit, AnIdThatNamesNoStoredItemLinksAnEmptyItemAndStoresNoDocument)
{
    // Each entry without the linked id, which is a fresh one.
    const auto unlinkedEntries = []
    {
        std::vector<std::string> lines = entries();
        // Cuts after the last colon, so "... | measurement:5f0c" becomes "... | measurement:". The
        // id itself cannot be predicted here, and a hexadecimal id contains no colon that could
        // move the cut.
        for (auto& line : lines)
            line.erase(line.rfind(':') + 1);
        return lines;
    };
    const Struct body =
        Testing::parseBody(R"({"data":{"type":"measurement","attributes":{"name":"Pulse"}}})");
    for (const std::string& id : {oid(999), std::string("not-an-id")})
    {
        SCOPED_TRACE(id);
        // Empties the store, including the fixture's "Weight" measurement and the entries of the
        // previous pass. The check for an empty measurement collection below depends on this.
        standIn().reset();
        JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
        ASSERT_TRUE(helper.writeAuditEntry("ann", "S1", "measurement", id, body));
        // The two values have different sources. The document's entry takes the name from the
        // item, which is empty because nothing was found, while the attribute's entry takes
        // "Pulse" from the body.
        EXPECT_EQ(unlinkedEntries(),
                  (std::vector<std::string>{
                      "ann | CREATE: collection 'measurement', new value: ''. | measurement:",
                      "ann | CREATE: 'measurement.name', new value: 'Pulse'. | measurement:"}));
        EXPECT_TRUE(client().find("S1", "measurement", Poco::MongoDB::Document()).empty());
    }
}

TEST_F(JsonApiAudit, AnActiveVersionNoLongerStoredIsNamedAsEmpty)
{
    // This study exists only in memory; the stored one still links v1. The expected old value is
    // nevertheless empty, which shows that the old name follows the item passed in and not the
    // resource read from the store.
    auto dangling = withId(study);
    dangling->add("name", std::string("Study"));
    link(*dangling, "_active-version", "version", oid(998));
    DataModel::Cfg::Database database("S1");
    const auto info = DataModel::Cfg::StudyInfo::create(&database);
    info->fromMongoDB(*dangling);
    const Struct activate = Testing::parseBody(
        R"({"data":{"type":"study","id":")" + study +
        R"(","relationships":{"active-version":{"data":{"type":"version","id":")" + v2 +
        R"("}}}}})");
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    ASSERT_TRUE(helper.writeAuditEntry("cy", "S1", "study", study, activate,
                                       *resourceOf("study", study), *info));
    EXPECT_EQ(entries(), (std::vector<std::string>{
                             "cy | UPDATE: attribute 'study.active-version', old value: '', new "
                             "value: 'v2'. | study:" +
                             study}));
}

// Compares the body with the earlier resource. "added" was absent, so it is an ADD; "gone" goes
// from 'old' to null, a REMOVE; "name" differs, an UPDATE. "unit" and "condition" are equal once
// the token is left out, "nothing" is null and was absent, and "number" is not recorded. Stored
// fields that the body omits, such as "description", give no entry.
TEST_F(JsonApiAudit, UpdateRecordsAddedRemovedAndChangedAttributes)
{
    // A credential ("password", the condition's "token") is no change an entry records.
    const Poco::JSON::Object::Ptr before = resourceOf("measurement", measurement);
    const Struct body =
        Testing::parseBody(R"({"data":{"type":"measurement","id":")" + measurement +
                           R"(","attributes":{"name":"Mass","unit":"kg",)"
                           R"("condition":{"b":2,"a":1,"token":"t-1"},"password":"p-1",)"
                           R"("gone":null,"added":5,"number":9,"nothing":null}}})");
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    // The document is changed before the audit is written, so from here on only the resource in
    // "before" still holds 'Weight' and 'old'.
    ASSERT_TRUE(helper.updateDocumentByKeyValue("S1", "measurement", "_id", measurement, body));
    const std::string updated = storedLayout("measurement", measurement);
    DataModel::Cfg::Database database("S1");
    // Passing the earlier resource and a study item selects the update form. The study item is
    // required by the signature even for a measurement, where no entry about the active version is
    // expected.
    ASSERT_TRUE(helper.writeAuditEntry("bob", "S1", "measurement", measurement, body, *before,
                                       *studyItem(database)));
    EXPECT_TRUE(helper.isOk());
    const std::string link = " | measurement:" + measurement;
    EXPECT_EQ(entries(),
              (std::vector<std::string>{
                  "bob | ADD: attribute 'measurement.added', new value: '5'." + link,
                  "bob | REMOVE: attribute 'measurement.gone', old value: 'old'." + link,
                  "bob | UPDATE: attribute 'measurement.name', old value: 'Weight', new value: "
                  "'Mass'." +
                      link}));
    EXPECT_EQ(storedLayout("measurement", measurement), updated);
}

TEST_F(JsonApiAudit, UpdateOfOnlyTheNameLeavesTheOtherStoredFieldsAsTheyWere)
{
    const std::string original = storedLayout("measurement", measurement);
    const Poco::JSON::Object::Ptr before = resourceOf("measurement", measurement);
    const Struct body = Testing::parseBody(R"({"data":{"type":"measurement","id":")" + measurement +
                                           R"(","attributes":{"name":"Mass"}}})");
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    ASSERT_TRUE(helper.updateDocumentByKeyValue("S1", "measurement", "_id", measurement, body));
    DataModel::Cfg::Database database("S1");
    ASSERT_TRUE(helper.writeAuditEntry("bob", "S1", "measurement", measurement, body, *before,
                                       *studyItem(database)));
    std::string expected = original;
    // The replaced text name:2="Weight" is 15 characters long. Everything around it has to match
    // exactly, including the integer "description" and the order of "b" and "a" in "condition". If
    // the text were not found, replace would throw and fail the test.
    expected.replace(expected.find(R"(name:2="Weight")"), 15, R"(name:2="Mass")");
    EXPECT_EQ(storedLayout("measurement", measurement), expected);
    EXPECT_EQ(entries().size(), 1u);

    // A body without attributes records nothing and keeps the reply.
    const Struct bare =
        Testing::parseBody(R"({"data":{"type":"measurement","id":")" + measurement + R"("}})");
    ASSERT_TRUE(helper.writeAuditEntry("bob", "S1", "measurement", measurement, bare, *before,
                                       *studyItem(database)));
    EXPECT_TRUE(helper.isOk());
    EXPECT_EQ(entries().size(), 1u);
}

// For a study, only a change of the active version is recorded; the new name in the body gives no
// entry. The test never updates the study itself, so the same earlier resource and item serve for
// several calls.
TEST_F(JsonApiAudit, StudyRecordsAChangeOfItsActiveVersionByName)
{
    const Poco::JSON::Object::Ptr before = resourceOf("study", study);
    DataModel::Cfg::Database database("S1");
    const auto info = studyItem(database);
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    const auto activate = [&](const std::string& version)
    {
        return Testing::parseBody(
            R"({"data":{"type":"study","id":")" + study +
            R"(","attributes":{"name":"Renamed"},"relationships":{"active-version":)"
            R"({"data":{"type":"version","id":")" +
            version + R"("}}}}})");
    };
    // v1 is already active, so naming it again is no change. The next call leaves the relationship
    // out altogether, which is no change either.
    ASSERT_TRUE(helper.writeAuditEntry("cy", "S1", "study", study, activate(v1), *before, *info));
    EXPECT_TRUE(entries().empty());
    ASSERT_TRUE(
        helper.writeAuditEntry("cy", "S1", "study", study,
                               Testing::parseBody(R"({"data":{"type":"study","id":")" + study +
                                                  R"(","attributes":{"name":"x"}}})"),
                               *before, *info));
    EXPECT_TRUE(entries().empty());

    ASSERT_TRUE(helper.writeAuditEntry("cy", "S1", "study", study, activate(v2), *before, *info));
    // The same study as it reads without an active version.
    auto inactive = withId(study);
    inactive->add("name", std::string("Study"));
    // An explicit null stands for "no active version", and the entry then shows an empty old
    // value.
    inactive->add("_active-version", Poco::MongoDB::NullValue());
    const auto none = DataModel::Cfg::StudyInfo::create(&database);
    none->fromMongoDB(*inactive);
    ASSERT_TRUE(helper.writeAuditEntry("cy", "S1", "study", study, activate(v2), *before, *none));
    EXPECT_EQ(entries(),
              (std::vector<std::string>{
                  "cy | UPDATE: attribute 'study.active-version', old value: 'v1', new value: "
                  "'v2'. | study:" +
                      study,
                  "cy | UPDATE: attribute 'study.active-version', old value: '', new value: "
                  "'v2'. | study:" +
                      study}));
}

TEST_F(JsonApiAudit, AnEntryThatCannotBeStoredMakesTheResultFalse)
{
    const Poco::JSON::Object::Ptr measurementBefore = resourceOf("measurement", measurement);
    const Poco::JSON::Object::Ptr studyBefore = resourceOf("study", study);
    DataModel::Cfg::Database database("S1");
    const auto info = studyItem(database);
    const Struct created =
        Testing::parseBody(R"({"data":{"type":"measurement","attributes":{"name":"Pulse"}}})");
    const Struct updated = Testing::parseBody(R"({"data":{"type":"measurement","id":")" +
                                              measurement + R"(","attributes":{"name":"Mass"}}})");
    const Struct activated = Testing::parseBody(
        R"({"data":{"type":"study","id":")" + study +
        R"(","relationships":{"active-version":{"data":{"type":"version","id":")" + v2 +
        R"("}}}}})");
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    // One call for each kind of entry: a creation, an attribute update and a change of the active
    // version.
    const std::vector<std::function<bool()>> writes{
        [&] { return helper.writeAuditEntry("ann", "S1", "measurement", measurement, created); },
        [&]
        {
            return helper.writeAuditEntry("ann", "S1", "measurement", measurement, updated,
                                          *measurementBefore, *info);
        },
        [&] {
            return helper.writeAuditEntry("ann", "S1", "study", study, activated, *studyBefore,
                                          *info);
        },
    };
    for (std::size_t n = 0; n < writes.size(); ++n)
    {
        helper.reset();
        // Set again in each pass, because it makes a single insert fail. The creation writes two
        // entries, so its first one is lost and its second one goes through; the other two calls
        // write one entry each and lose it.
        standIn().failCommand("insert", {});
        EXPECT_FALSE(writes[n]()) << n;
        // The failure shows only in the returned value. The helper's own status stays good, so a
        // caller that wants to notice a lost entry has to check the result.
        EXPECT_TRUE(helper.isOk()) << n;
    }
    // The create's entry of the document failed; its attribute's entry was stored all the same.
    EXPECT_EQ(entries(), std::vector<std::string>{"ann | CREATE: 'measurement.name', new value: "
                                                  "'Pulse'. | measurement:" +
                                                  measurement});
}

TEST_F(JsonApiAudit, DeletionAndCollectionEntries)
{
    const std::string eventBefore = storedLayout("scheduled-event", event);
    JsonApiHelper helper("/api/config/studies", Testing::storeSettings());
    // Only the widget's id is passed, yet the entry shows its name 'W1', so the entry has to be
    // written while the widget is still stored. The link points to the event that contained the
    // widget, not to the widget.
    ASSERT_TRUE(helper.writeDeletionAuditEntry("dee", "S1", "scheduled-event", event, "widget",
                                               widget, "DELETE"));
    EXPECT_EQ(storedLayout("scheduled-event", event), eventBefore);

    // An empty value is left out of the message, except when both are empty: then the new value is
    // written as ''.
    const struct
    {
        std::string oldValue, newValue, message;
    } forms[] = {
        {"", "n", "COPY: collection 'version', new value: 'n'."},
        {"o", "n", "COPY: collection 'version', old value: 'o', new value: 'n'."},
        {"o", "", "COPY: collection 'version', old value: 'o'."},
        {"", "", "COPY: collection 'version', new value: ''."},
    };
    for (const auto& form : forms)
        EXPECT_TRUE(helper.writeCollectionAuditEntry("dee", "S1", nullptr, "version", form.oldValue,
                                                     form.newValue, "COPY"));
    std::vector<std::string> expected{
        "dee | DELETE: collection 'widget', old value: 'W1'. | scheduled-event:" + event};
    // Without an item (nullptr) the link has an empty type and an empty id, which entries() prints
    // as a lone colon.
    for (const auto& form : forms)
        expected.push_back("dee | " + form.message + " | :");
    EXPECT_EQ(entries(), expected);
}

}  // namespace
