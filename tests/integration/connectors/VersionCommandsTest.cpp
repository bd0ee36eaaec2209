// The version commands of "/api/config" (import, copy, synchronization, removal) behind the
// service's request handler factory, against the capture-server fake of the demo fixture and the
// MongoDB stand-in. Stored documents are read back from the stand-in.

#include <Poco/JSON/Parser.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/MongoDB/ObjectId.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/Link.h"
#include "datamodel/Measurement.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/ObjectId.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "tests/integration/connectors/StaffServer.h"
#include "tests/integration/edcconnector/StudyDesign.h"
#include "tests/support/HeldLockForTest.h"
#include "tests/support/LinkedIds.h"
#include "tests/support/LogCapture.h"

namespace
{
using DataModel::Cfg::Database;
using DataModel::Cfg::Measurement;
using DataModel::Cfg::MongoConnection;
using DataModel::Cfg::ScheduledEvent;
using DataModel::Cfg::ScheduleElement;
using DataModel::Cfg::StudyVersion;
using DataModel::Cfg::Widget;
using Poco::MongoDB::Document;
using Testing::itemOfRecord;
using Testing::Reply;

const std::string kJson = "application/json";
const std::string kDatabase = "PRO_DEMO1";
const std::string kContext = "VelmoranConfigConnector::EdcConnector::VelmoranConfigConnector::";
// The collections that hold the items of a version.
const std::vector<std::string> kVersionCollections{
    "measurement",       "element", "schedule", "scheduled-event",
    "unscheduled-event", "widget",  "audit-log"};

// The documents of a version imported from the demo design, by collection: the design's items
// (the drawing of the headache event has no measurement type), a default widget per
// measurement, and the import's audit entries about the version and each event and widget.
const std::map<std::string, std::size_t> kImportedCounts{
    {"audit-log", 1 + 7 + 2 + 23}, {"element", 3},           {"measurement", 23}, {"schedule", 2},
    {"scheduled-event", 7},        {"unscheduled-event", 2}, {"widget", 23}};

std::string error(const std::string& message)
{
    return R"({"error":{"message":")" + message + R"("}})";
}

// The reply of a command that made or removed the version versionId of PRO_DEMO1.
std::string success(const std::string& message, const std::string& versionId)
{
    return R"({"success":{"message":")" + message +
           R"(","status":"success","study-id":"PRO_DEMO1","version-id":")" + versionId + R"("}})";
}

std::string notAuthorized(const std::string& operation)
{
    return R"({"error":{"debug":"empty","message":"You are not authorized to perform the )"
           R"(requested action.","sender":")" +
           kContext + operation + R"(","status":"error"}})";
}

Poco::JSON::Object::Ptr parsed(const std::string& json)
{
    Poco::JSON::Parser parser;
    return parser.parse(json).extract<Poco::JSON::Object::Ptr>();
}

class VersionCommandsTest : public Testing::StaffServerTest
{
protected:
    void SetUp() override
    {
        StaffServerTest::SetUp();
        token_ = login();
    }

    Reply importStudy(const std::string& name, const std::string& protocol = "DEMO-1",
                      const std::string& token = "")
    {
        return request(
            "POST", "/api/config/studies", token.empty() ? token_ : token, kJson,
            R"({"data":{"study-id":")" + protocol + R"(","study-name":")" + name + R"("}})");
    }
    Reply copy(const std::string& versionId, const std::string& to,
               const std::string& study = kDatabase)
    {
        return request(
            "GET", "/api/config/copy?study-id=" + study + "&version-id=" + versionId + "&to=" + to,
            token_);
    }
    Reply sync(const std::string& versionId, const std::string& to)
    {
        return request(
            "GET",
            "/api/config/sync?study-id=" + kDatabase + "&version-id=" + versionId + "&to=" + to,
            token_);
    }
    Reply remove(const std::string& versionId, const std::string& study = kDatabase)
    {
        return request("DELETE",
                       "/api/config/remove?study-id=" + study + "&version-id=" + versionId, token_);
    }
    // The id of the version a successful command made.
    static std::string versionOf(const Reply& reply)
    {
        EXPECT_EQ(reply.status, 200) << reply.body;
        if (reply.status != 200)
            return "";
        return parsed(reply.body)->getObject("success")->getValue<std::string>("version-id");
    }
    std::string imported(const std::string& name) { return versionOf(importStudy(name)); }

    // The version ids the study document lists, in order.
    static std::vector<std::string> listed(const std::string& database = kDatabase)
    {
        const auto studies = all(database, "study");
        EXPECT_EQ(studies.size(), 1u);
        if (studies.empty())
            return {};
        return DataModel::Cfg::Link::readArray(*studies[0], "_versions");
    }
    // The documents of each collection that name the version as theirs.
    static std::map<std::string, std::size_t> counts(const std::string& versionId)
    {
        std::map<std::string, std::size_t> result;
        for (const std::string& collection : kVersionCollections)
        {
            for (const auto& document : all(kDatabase, collection))
            {
                if (document->isType<Document::Ptr>("_version") &&
                    DataModel::Cfg::Link::readId(*document->get<Document::Ptr>("_version")) ==
                        versionId)
                    ++result[collection];
            }
        }
        return result;
    }
    static Document::Ptr version(const std::string& id) { return stored(kDatabase, "version", id); }
    // The study database's audit entries as "who | text", in the order stored.
    static std::vector<std::string> entries()
    {
        std::vector<std::string> lines;
        for (const auto& entry : all(kDatabase, "audit-log"))
            lines.push_back(entry->get<std::string>("name") + " | " +
                            entry->get<std::string>("description"));
        return lines;
    }
    // Every stored document of the database, as text, by collection.
    static std::map<std::string, std::vector<std::string>> snapshot()
    {
        std::map<std::string, std::vector<std::string>> texts;
        for (const std::string& collection : kVersionCollections)
            for (const auto& document : all(kDatabase, collection))
                texts[collection].push_back(document->toString());
        // The study document without its fence, which each command's lock raises.
        for (const std::string collection : {"study", "version"})
            for (const auto& document : all(kDatabase, collection))
                texts[collection].push_back(Testing::withoutFence(*document));
        return texts;
    }
    // Every document of before (but the study's) is still stored as it was.
    static void expectStillStored(const std::map<std::string, std::vector<std::string>>& before)
    {
        auto after = snapshot();
        for (const auto& [collection, texts] : before)
        {
            if (collection == "study")
                continue;
            for (const std::string& text : texts)
                EXPECT_EQ(std::count(after[collection].begin(), after[collection].end(), text), 1)
                    << text;
        }
    }
    // The stored version with all its items, read back by the data model.
    static std::unique_ptr<Database> loadVersion(const std::string& id)
    {
        auto database = std::make_unique<Database>(kDatabase);
        auto version = StudyVersion::create(database.get());
        EXPECT_TRUE(
            MongoConnection(host(), static_cast<int>(port())).importVersionById(*version, id));
        return database;
    }
    // The widget of a loaded version that shows the measurement of that record.
    static std::shared_ptr<Widget> widgetOf(const Database& database, const std::string& recordId)
    {
        const auto measurement = itemOfRecord<Measurement>(database, recordId);
        if (!measurement)
            return nullptr;
        return database.findWidgetIf([&](const Widget& widget)
                                     { return widget.hasMeasurement(measurement->id()); });
    }
    // The version's own audit lines, in its list's order, as "who | text".
    static std::vector<std::string> versionLines(const Database& database)
    {
        std::vector<std::string> lines;
        for (const auto& id : database.studyVersion()->auditEntryIds())
        {
            const auto entry = database.findAuditEntryById(id);
            lines.push_back(entry ? entry->name() + " | " + entry->description() : "missing " + id);
        }
        return lines;
    }
    // A change through the JSON:API interface, as the web front end makes it.
    Reply patch(const std::string& collection, const std::string& id, const std::string& attributes)
    {
        return request("PATCH", "/api/config/studies/" + kDatabase + "/" + collection + "/" + id,
                       token_, "application/vnd.api+json",
                       R"({"data":{"type":")" + collection + R"(","id":")" + id +
                           R"(","attributes":)" + attributes + "}}");
    }
    static void setState(const std::string& versionId, const std::string& state)
    {
        setVersionField(versionId, "state", state);
    }
    // Makes the version the study's active one; an empty id leaves the study without one.
    static void setActive(const std::string& versionId)
    {
        Document study;
        auto& set = study.addNewDocument("$set");
        if (versionId.empty())
            set.add("_active-version", Poco::MongoDB::NullValue());
        else
            DataModel::Cfg::Link::write(set, "_active-version", "version", versionId);
        ASSERT_TRUE(client().update(kDatabase, "study", Document(), study).succeeded());
    }
    static void setVersionField(const std::string& versionId, const std::string& field,
                                const std::string& value)
    {
        Document filter;
        filter.add("_id", DataModel::toObjectId(versionId));
        Document update;
        update.addNewDocument("$set").add(field, value);
        ASSERT_TRUE(client().update(kDatabase, "version", filter, update).succeeded());
    }
    // What a command cut short leaves: the version stored with the mark of the command storing
    // it, the study not listing it. Unmarked: a version kept unlisted, as an older release left.
    static void unlist(const std::string& versionId, bool marked = true)
    {
        Document update;
        update.addNewDocument("$pull").addNewDocument("_versions").add("id", versionId);
        ASSERT_TRUE(client().update(kDatabase, "study", Document(), update).succeeded());
        if (marked)
            setVersionField(versionId, "_storing", "CREATE (COPY) by 'designer'");
    }

    std::string token_;
};

TEST_F(VersionCommandsTest, ImportStoresTheStudyAndItsNewVersion)
{
    const Reply reply = importStudy("v1");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string v1 = versionOf(reply);
    EXPECT_EQ(wireOrder(reply.body), success("Imported 'DEMO-1." + v1 + "'", v1));
    const auto studies = all(kDatabase, "study");
    ASSERT_EQ(studies.size(), 1u);
    EXPECT_EQ(studies[0]->get<std::string>("name"), "DEMO-1");
    EXPECT_EQ(listed(), std::vector<std::string>{v1});
    const auto stored = version(v1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->get<std::string>("name"), "v1");
    EXPECT_EQ(stored->get<std::string>("state"), "Draft");
    EXPECT_EQ(stored->get<std::string>("description").rfind("Imported from Velmoran on: 20", 0),
              0u);
    EXPECT_EQ(all(kDatabase, "version").size(), 1u);
    // Every item of the design names the new version, and so do the import's audit entries
    // about them (the study's own entry names no version).
    EXPECT_EQ(counts(v1), kImportedCounts);
    std::vector<std::string> expected{
        "designer | CREATE (IMPORT): collection 'version', new value: 'v1'.",
        "designer | CREATE (IMPORT): collection 'version', new value: 'v1'."};
    for (const std::string event : {"BASELINE", "BASELINE-EVENING", "WEEK-1-PREP", "WEEK-1",
                                    "MONTH-3-FASTING", "MONTH-3", "MONTH-3-CALL"})
        expected.push_back("designer | CREATE: collection 'scheduled-event', new value: '" + event +
                           "'.");
    const auto lines = entries();
    ASSERT_EQ(lines.size(), 2u + 7 + 2 + 23);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 9), expected);
    EXPECT_EQ(lines[9],
              "designer | CREATE: collection 'unscheduled-event', new value: 'HEADACHE'.");
    EXPECT_EQ(lines[11], "designer | CREATE: collection 'widget', new value: 'SYSTOLIC'.");
    EXPECT_EQ(auditRecords().back(),
              R"(designer | SUCCES: 'POST /api/config/studies' | { "data": { "study-id": )"
              R"("DEMO-1", "study-name": "v1" } })");

    // The values as the data model reads them back: the weight of the baseline event and its
    // default widget.
    Database loaded(kDatabase);
    auto loadedVersion = StudyVersion::create(&loaded);
    ASSERT_TRUE(
        MongoConnection(host(), static_cast<int>(port())).importVersionById(*loadedVersion, v1));
    const auto named = [](const std::string& name)
    { return [name](const auto& item) { return item.name() == name; }; };
    const auto weight = loaded.findMeasurementIf(named("WEIGHT"));
    ASSERT_TRUE(weight);
    EXPECT_EQ(weight->dataTypeName(), "NUMBER");
    EXPECT_EQ(weight->sequence(), 5u);
    EXPECT_EQ(weight->branch(), 0x1u);
    EXPECT_EQ(weight->typeInformationValue("unit", ""), "kg");
    EXPECT_EQ(weight->typeInformationValue("precision", ""), "1");
    const auto baseline = loaded.findScheduledEventIf(named("BASELINE"));
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->measurementIds().size(), 5u);
    EXPECT_EQ(baseline->measurementIds()[2], weight->id());
    const auto widget = loaded.findWidgetById(baseline->widgetIds().at(2));
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget->measurementIds(), std::vector<std::string>{weight->id()});
    EXPECT_EQ(widget->widgetType().code(), 0x20001);
    EXPECT_EQ(widget->name(), "WEIGHT");

    // A second import of the study adds its version to the list: the fence of its lock raised
    // in the study document first, the indexes of each
    // collection (made already, so changed by none), its version document, then its
    // items collection by collection, the import's audit entries in the last insert, then the
    // list changes.
    standIn().takeCommandLog();
    const std::string v2 = imported("v2");
    EXPECT_EQ(listed(), (std::vector<std::string>{v1, v2}));
    EXPECT_EQ(counts(v2), counts(v1));
    std::vector<std::string> writes;
    for (const auto& logged : standIn().takeCommandLog())
    {
        if (logged.database == kDatabase && logged.command != "find")
            writes.push_back(logged.command + " " + logged.collection + " " +
                             std::to_string(logged.statements));
    }
    std::vector<std::string> secondImport{"update study 1"};
    for (const std::string& collection : Database::collectionOrder)
        secondImport.push_back("createIndexes " + collection + " 0");
    secondImport.insert(
        secondImport.end(),
        {"insert version 1", "insert measurement 23", "insert element 3", "insert schedule 2",
         "insert scheduled-event 7", "insert unscheduled-event 2", "insert widget 23",
         "insert audit-log 34", "update study 1", "update version 1"});
    EXPECT_EQ(writes, secondImport);
    EXPECT_EQ(standIn().indexNames(kDatabase, "version").back(), "name_1 sparse");
}

TEST_F(VersionCommandsTest, ImportIsRefusedBeforeAnythingIsStored)
{
    imported("v1");
    const auto before = snapshot();
    enum User
    {
        nobody,
        designer,
        monitor  // may read DEMO-1 but not change it
    };
    struct Case
    {
        std::string body;
        User user;
        int status;
        std::string reply;
        std::vector<std::string> requests;
    };
    const std::string body = R"({"data":{"study-id":"DEMO-1","study-name":"v1"}})";
    const std::vector<Case> cases{
        {body, nobody, 401, error("Authorization needed"), {}},
        // No design request follows the refusal of a taken name.
        {body,
         designer,
         403,
         error("Duplicate names for versions are not allowed"),
         {"protocol r"}},
        {body, monitor, 403, notAuthorized("validate"), {"protocol r"}},
        {R"({"data":{"study-id":"NOWHERE","study-name":"v9"}})",
         designer,
         403,
         notAuthorized("validate"),
         {"protocol r"}},
        {R"({"data":{"study-id":"","study-name":"v9"}})",
         designer,
         400,
         error("study-id has no value"),
         {}},
        {R"({"data":{"study-id":"DEMO-1","study-name":""}})",
         designer,
         400,
         error("study-name has no value"),
         {}},
        {R"({"data":{"study-id":"DEMO-1"}})",
         designer,
         500,
         error("exception: 'Not found: study-name'"),
         {}},
    };
    for (const Case& c : cases)
    {
        fake().reset();
        const std::string token = c.user == nobody    ? ""
                                  : c.user == monitor ? login("monitor", "monitor")
                                                      : login();
        const Reply reply = request("POST", "/api/config/studies", token, kJson, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(wireOrder(reply.body), c.reply) << c.body;
        std::vector<std::string> sent = captureRequests();
        if (!token.empty())
            sent.erase(sent.begin());  // the login
        EXPECT_EQ(sent, c.requests) << c.body;
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(VersionCommandsTest, ImportRefusesRecordIdsThatNameNoStudyDatabase)
{
    for (const std::string recordId : {"audit", "admin", "Local", "config"})
    {
        fake().reset(R"({"session": {"timeout": "30", "prefix": "S", "suffix": ""},
            "protocols": [{"record-id": ")" +
                     recordId + R"(", "fields": {"protocol-id": "X-1", "tavo-enabled": "yes",
                "prot-phase": "EXE"}}],
            "users": [{"name": "designer", "password": "design+pw", "studies": {"X-1": "yes"}}],
            "designs": {}})");
        const Reply reply = importStudy("v1", "X-1", login());
        EXPECT_EQ(reply.status, 403) << recordId;
        EXPECT_EQ(
            parsed(reply.body)->getObject("error")->getValue<std::string>("message"),
            "Not a study database: the study name '" + recordId + "' names a reserved database")
            << recordId;
    }
    EXPECT_EQ(all("AUDIT", "study").size(), 0u);
    EXPECT_EQ(all("ADMIN", "version").size(), 0u);
}

TEST_F(VersionCommandsTest, CopyMakesNewItemsThatLinkOnlyToEachOther)
{
    const std::string v1 = imported("v1");
    const auto source = snapshot();
    const Reply reply = copy(v1, "v1-copy");
    const std::string v3 = versionOf(reply);
    EXPECT_EQ(wireOrder(reply.body),
              success("Copied 'PRO_DEMO1." + v1 + "' to 'PRO_DEMO1." + v3 + "'", v3));
    EXPECT_EQ(listed(), (std::vector<std::string>{v1, v3}));
    EXPECT_EQ(version(v3)->get<std::string>("name"), "v1-copy");
    EXPECT_EQ(version(v1)->get<std::string>("name"), "v1");
    // The source's entries come along; the copy's own about the version is added.
    auto copied = counts(v1);
    ++copied["audit-log"];
    EXPECT_EQ(counts(v3), copied);

    // The copy's documents: new ids, and every id they hold names one of them.
    // The copy's own entries link to the study as well.
    std::set<std::string> copyIds{
        v3, all(kDatabase, "study")[0]->get<Poco::MongoDB::ObjectId::Ptr>("_id")->toString()};
    std::set<std::string> linked;
    for (const std::string& collection : kVersionCollections)
    {
        for (const auto& document : all(kDatabase, collection))
        {
            const std::string id = document->get<Poco::MongoDB::ObjectId::Ptr>("_id")->toString();
            std::set<std::string> ids;
            Testing::collectLinkedIds(*document, ids);
            if (ids.count(v3) == 0)
                continue;
            copyIds.insert(id);
            linked.insert(ids.begin(), ids.end());
        }
    }
    Testing::collectLinkedIds(*version(v3), linked);
    for (const std::string& id : linked)
        EXPECT_EQ(copyIds.count(id), 1u) << id;
    expectStillStored(source);
    const auto lines = entries();
    const std::vector<std::string> last(lines.end() - 2, lines.end());
    EXPECT_EQ(last, std::vector<std::string>(
                        2,
                        "designer | CREATE (COPY): collection 'version', old value: 'v1', "
                        "new value: 'v1-copy'."));
    // A GET leaves no request-level record.
    EXPECT_EQ(auditRecords().size(), 2u);
}

TEST_F(VersionCommandsTest, CopyAndSyncAreRefusedBeforeAnythingIsStored)
{
    const std::string v1 = imported("v1");
    // A study document naming DEMO-1 in a database the capture server does not map it to.
    Document::Ptr elsewhere = withId(oid(7));
    elsewhere->add("name", std::string("DEMO-1"));
    insert("OTHER", "study", elsewhere);
    const std::string unknown = oid(99);
    const auto before = snapshot();
    struct Case
    {
        std::string target;
        bool token;
        int status;
        std::string reply;
    };
    const std::string query = "?study-id=PRO_DEMO1&version-id=" + v1;
    std::vector<Case> cases;
    for (const std::string command : {"copy", "sync"})
    {
        const std::string path = "/api/config/" + command;
        const std::vector<Case> more{
            {path + "?version-id=" + v1 + "&to=x", true, 400, error("study-id missing")},
            {path + "?study-id=&version-id=" + v1 + "&to=x", true, 400,
             error("study-id has no value")},
            {path + "?study-id=PRO_DEMO1&to=x", false, 400, error("version-id missing")},
            {path + "?study-id=PRO_DEMO1&version-id=&to=x", true, 400,
             error("version-id has no value")},
            {path + query, true, 400, error("to missing")},
            {path + query + "&to=x", false, 401, error("Authorization needed")},
            {path + query + "&to=v1", true, 403,
             error("Duplicate names for versions are not allowed")},
            {path + "?study-id=NONE&version-id=" + v1 + "&to=x", true, 500,
             error("Failed to load NONE")},
            {path + "?study-id=OTHER&version-id=" + v1 + "&to=x", true, 403,
             notAuthorized("validate")},
            {path + "?study-id=audit&version-id=" + v1 + "&to=x", true, 403,
             error("Not a study database: the study name 'audit' names a reserved database")},
            {path + "?study-id=pro_demo1&version-id=" + v1 + "&to=x", true, 403,
             error("Not a study database: 'pro_demo1' (database names are normalized: "
                   "'PRO_DEMO1')")},
            {path + "?study-id=PRO_DEMO1&version-id=" + unknown + "&to=x", true, 404,
             error("Failed to load version '" + unknown + "'")},
            {path + "?study-id=PRO_DEMO1&version-id=nothing&to=x", true, 404,
             error("Failed to load version 'nothing'")},
        };
        cases.insert(cases.end(), more.begin(), more.end());
    }
    for (const Case& c : cases)
    {
        const Reply reply = request("GET", c.target, c.token ? token_ : "");
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(wireOrder(reply.body), c.reply) << c.target;
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(VersionCommandsTest, SyncCarriesStaffEditsOverToTheChangedDesign)
{
    const std::string v1 = imported("v1");
    const auto stored = loadVersion(v1);
    const std::string weight = itemOfRecord<Measurement>(*stored, "scm.weight")->id();
    const auto id = [&](const std::string& recordId)
    { return Testing::itemsOfRecord(*stored, recordId).at(0)->id(); };
    const std::vector<Reply> edits{
        patch("element", id("sce.bp.base"), R"({"name":"Baseline visit"})"),
        patch("scheduled-event", id("sct.bp.base.am"),
              R"({"enabled":true,"window":{"offset-start":-60,"offset-end":120},)"
              R"("notification":{"push":true,"sms":false,"email":false,"message":"Time",)"
              R"("offset":-30}})"),
        patch("scheduled-event", id("sct.bp.base.pm"),
              R"({"condition":{"measurement":")" + weight + R"(","op":">","value":100}})"),
        patch("version", v1, R"({"study-center-name":"Center A"})"),
    };
    for (const Reply& edit : edits)
        EXPECT_EQ(edit.status, 200) << edit.body;
    // The widget's range as the front end changes it: read, edit, write back.
    const std::string weightWidget = widgetOf(*stored, "scm.weight")->id();
    const Reply read =
        request("GET", "/api/config/studies/" + kDatabase + "/widget/" + weightWidget, token_);
    auto typeInformation =
        parsed(read.body)->getObject("data")->getObject("attributes")->getArray("type-information");
    typeInformation->getObject(0)->set("maximum", 250);
    std::ostringstream range;
    typeInformation->stringify(range);
    EXPECT_EQ(patch("widget", weightWidget,
                    R"j({"name":"Weight (kg)","type-information":)j" + range.str() + "}")
                  .status,
              200);
    const auto before = snapshot();

    fake().editDesigns(R"json([
        {"record": "sce.bp.w1", "fields": {"timtab-name": "Week one"}},
        {"parent": "sct.bp.base.am", "set": "scheduled-measurement", "add": {"id": "scm.salt",
         "fields": {"codelist-values": "", "confirm-above": "?", "confirm-below": "?",
                    "data-type": "yes-no", "descrp": "Salty food today?", "input-format": "",
                    "name": "SALT", "refuse-above": "?", "refuse-below": "?", "unit": ""}}}
    ])json");
    const Reply reply = sync(v1, "v2");
    const std::string v2 = versionOf(reply);
    EXPECT_EQ(wireOrder(reply.body),
              success("Synchronized 'PRO_DEMO1." + v1 + "' to 'PRO_DEMO1." + v2 + "'", v2));
    EXPECT_EQ(listed(), (std::vector<std::string>{v1, v2}));
    expectStillStored(before);

    const auto synced = loadVersion(v2);
    EXPECT_EQ(
        versionLines(*synced),
        (std::vector<std::string>{
            "designer | CHG: Velmoran 'field_name' was changed from 'Baseline' to 'Baseline', "
            "tavo 'field_name' was set to 'Baseline visit'",
            "designer | CHG: Velmoran 'field_name' was changed from 'Week 1' to 'Week one', tavo "
            "'field_name' was set to 'Week one'",
            "designer | ADD: [SALT] Velmoran 'scheduled-measurement | scm.salt' new, tavo widget "
            "created 'SALT'",
            "designer | CHG: Velmoran 'name' was changed from 'WEIGHT' to 'WEIGHT', tavo 'name' "
            "was set to 'Weight (kg)'",
            "designer | CHG: Velmoran 'maximum' was changed from '300.000000' to '300.000000', "
            "tavo 'maximum' was set to '250.000000'"}));
    const auto version = synced->studyVersion();
    EXPECT_EQ(version->name(), "v2");
    EXPECT_EQ(version->state(), "Draft");
    EXPECT_EQ(version->description().rfind("Synchronized with Velmoran on: 20", 0), 0u);
    EXPECT_EQ(version->studyCenterName(), "Center A");
    EXPECT_EQ(synced->list<Measurement>().size(), 24u);
    EXPECT_EQ(synced->list<Widget>().size(), 24u);
    EXPECT_EQ(itemOfRecord<ScheduleElement>(*synced, "sce.bp.base")->name(), "Baseline visit");
    EXPECT_EQ(itemOfRecord<ScheduleElement>(*synced, "sce.bp.w1")->name(), "Week one");
    const auto morning = itemOfRecord<ScheduledEvent>(*synced, "sct.bp.base.am");
    EXPECT_TRUE(morning->isEnabled());
    ASSERT_TRUE(morning->notification());
    EXPECT_EQ(morning->notification()->message(), "Time");
    EXPECT_EQ(morning->notification()->offset(), -30);
    EXPECT_EQ(morning->window()->start(), -60);
    EXPECT_EQ(morning->window()->end(), 120);
    // The condition names the new version's weight, not the stored one.
    const std::string newWeight = itemOfRecord<Measurement>(*synced, "scm.weight")->id();
    EXPECT_NE(newWeight, weight);
    const auto condition = itemOfRecord<ScheduledEvent>(*synced, "sct.bp.base.pm")->condition();
    ASSERT_TRUE(condition);
    EXPECT_EQ(condition->object()->getValue<std::string>("measurement"), newWeight);
    const auto newWeightWidget = widgetOf(*synced, "scm.weight");
    EXPECT_EQ(newWeightWidget->name(), "Weight (kg)");
    EXPECT_EQ(newWeightWidget->typeInformation(0)->get("maximum", ""), "250");
    EXPECT_EQ(widgetOf(*synced, "scm.salt")->widgetType().code(), 0x40001);

    const auto lines = entries();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              std::vector<std::string>(2,
                                       "designer | CREATE (SYNC): collection 'version', old "
                                       "value: 'v1', new value: 'v2'."));
    EXPECT_EQ(sync(v1, "v2").status, 403);
}

TEST_F(VersionCommandsTest, AnInvalidSyncIsStoredWithTheEntryThatSaysSo)
{
    const std::string v1 = imported("v1");
    const auto stored = loadVersion(v1);
    // The evening event shows only after the smoker question, which the design then drops.
    const std::string smoker = itemOfRecord<Measurement>(*stored, "scm.smoker")->id();
    EXPECT_EQ(
        patch("scheduled-event", Testing::itemsOfRecord(*stored, "sct.bp.base.pm").at(0)->id(),
              R"({"condition":{"measurement":")" + smoker + R"(","op":"=","value":"yes"}})")
            .status,
        200);
    fake().editDesigns(R"json([{"remove": "scm.smoker"}])json");

    const Reply reply = sync(v1, "v2");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(wireOrder(reply.body), error("Validation failed. "));
    const auto versions = all(kDatabase, "version");
    ASSERT_EQ(versions.size(), 2u);
    const std::string v2 = versions[1]->get<Poco::MongoDB::ObjectId::Ptr>("_id")->toString();
    EXPECT_EQ(listed(), (std::vector<std::string>{v1, v2}));
    const auto synced = loadVersion(v2);
    EXPECT_EQ(versionLines(*synced),
              (std::vector<std::string>{"designer | DEL: [SMOKER] tavo widget removed.",
                                        "designer | Validation failed."}));
    // The validation's own finding is an entry about the event.
    const auto lines = entries();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "designer | Failed to locate 'measurement." + smoker +
                            "' -> condition is invalid"),
              lines.end());
    // No "CREATE (SYNC)" entries for a version that failed.
    for (const std::string& line : entries())
        EXPECT_EQ(line.find("CREATE (SYNC)"), std::string::npos) << line;
}

TEST_F(VersionCommandsTest, RemoveTakesOneVersionOrTheWholeStudy)
{
    const std::string v1 = imported("v1");
    const std::string v2 = imported("v2");
    const std::string v3 = versionOf(copy(v1, "v3"));
    setActive(v2);

    Reply reply = remove(v1);
    EXPECT_EQ(wireOrder(reply.body), success("remove 'PRO_DEMO1." + v1 + "'", v1));
    EXPECT_EQ(listed(), (std::vector<std::string>{v2, v3}));
    EXPECT_EQ(version(v1), nullptr);
    EXPECT_EQ(counts(v1), (std::map<std::string, std::size_t>{}));
    EXPECT_EQ(counts(v2), kImportedCounts);
    EXPECT_EQ(entries().back(), "designer | DELETE version 'v1'.");
    EXPECT_EQ(auditRecords().back(),
              "designer | SUCCES: 'DELETE /api/config/remove?study-id="
              "PRO_DEMO1&version-id=" +
                  v1 + "' | {  }");

    // A Published version, the active one and an unknown one stay as they are; so does a
    // refused database.
    setState(v3, "Published");
    const auto before = snapshot();
    const std::string unknown = oid(42);
    const std::string activeRefused = error("the version is the study's active version");
    const std::vector<std::pair<Reply, std::pair<int, std::string>>> refusals{
        {remove(v3), {403, error("Failed to delete: 'PRO_DEMO1'; state is 'Published'.")}},
        {remove(v2), {409, activeRefused}},
        {remove(unknown), {404, error("Failed to load version '" + unknown + "'")}},
        {remove("ALL"), {404, error("Failed to load version 'ALL'")}},
        {remove("all", "Audit"),
         {403, error("Not a study database: the study name 'Audit' names a reserved database")}},
        {remove("all", "pro_demo1"),
         {403, error("Not a study database: 'pro_demo1' (database names are normalized: "
                     "'PRO_DEMO1')")}},
        {request("DELETE", "/api/config/remove?study-id=PRO_DEMO1", ""),
         {400, error("version-id missing")}},
        {request("DELETE", "/api/config/remove?study-id=PRO_DEMO1&version-id=" + v1, ""),
         {401, error("Authorization needed")}},
    };
    for (const auto& [refused, expected] : refusals)
    {
        EXPECT_EQ(refused.status, expected.first) << refused.body;
        EXPECT_EQ(wireOrder(refused.body), expected.second);
    }
    EXPECT_EQ(snapshot(), before);

    // The study's only version takes the database with it, also as the active version; a
    // Published one stays.
    setState(v3, "Draft");
    EXPECT_EQ(remove(v3).status, 200);
    EXPECT_EQ(listed(), std::vector<std::string>{v2});
    setState(v2, "Published");
    EXPECT_EQ(remove(v2).status, 403);
    EXPECT_EQ(counts(v2), kImportedCounts);
    setState(v2, "Draft");
    const Reply last = remove(v2);
    EXPECT_EQ(wireOrder(last.body), success("remove 'PRO_DEMO1." + v2 + "'", v2));
    const auto names = client().listDatabaseNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), kDatabase), 0);
}

TEST_F(VersionCommandsTest, ARemovalCutShortIsFinishedByItsRepeat)
{
    const std::string v1 = imported("v1");
    const std::string v2 = versionOf(copy(v1, "v2"));
    // The erasure's third delete fails: the measurements and elements are gone, the rest of
    // the version, its version document last, is still stored.
    standIn().failCommand("delete", {.errmsg = "gone", .after = 2});
    EXPECT_EQ(wireOrder(remove(v2).body), error("Failed to remove: 'PRO_DEMO1'"));
    EXPECT_FALSE(version(v2).isNull());
    EXPECT_EQ(counts(v2).count("measurement"), 0u);
    EXPECT_EQ(remove(v2).status, 200);
    EXPECT_EQ(version(v2), nullptr);
    EXPECT_EQ(counts(v2), (std::map<std::string, std::size_t>{}));
    EXPECT_EQ(listed(), std::vector<std::string>{v1});
    // Each erasure that ran to its end is recorded beside the request.
    EXPECT_EQ(remove("all").status, 200);
    const auto records = auditRecords();
    for (const std::string& erased :
         {"designer | ERASED: version '" + v2 + "' of 'PRO_DEMO1' | the version 'v2', removed",
          std::string("designer | ERASED: study 'PRO_DEMO1' | removed with every version")})
        EXPECT_EQ(std::count(records.begin(), records.end(), erased), 1) << erased;
}

TEST_F(VersionCommandsTest, AllRemovesPublishedAndActiveVersionsTooAndAcceptsAnyOk)
{
    const std::string v1 = imported("v1");
    setState(v1, "Published");
    setActive(v1);
    const Reply reply = remove("all");
    EXPECT_EQ(wireOrder(reply.body), success("remove 'PRO_DEMO1.all'", "all"));
    EXPECT_EQ(all(kDatabase, "study").size(), 0u);
    EXPECT_EQ(all(kDatabase, "widget").size(), 0u);

    imported("v1");
    for (const auto& [ok, status] : std::vector<std::pair<Poco::MongoDB::Element::Ptr, int>>{
             {new Poco::MongoDB::ConcreteElement<Poco::Int32>("ok", 1), 200},
             {new Poco::MongoDB::ConcreteElement<bool>("ok", true), 200},
             {new Poco::MongoDB::ConcreteElement<double>("ok", 0.0), 500}})
    {
        Document::Ptr answer = new Document;
        answer->addElement(ok);
        standIn().setReply("dropDatabase", answer);
        const Reply dropped = remove("all");
        EXPECT_EQ(dropped.status, status) << ok->toString();
        if (status == 500)
        {
            EXPECT_EQ(wireOrder(dropped.body), error("Failed to remove: 'PRO_DEMO1'"));
        }
    }
}

TEST_F(VersionCommandsTest, AllRemovesAStudyWhoseDocumentCannotNameItsProtocol)
{
    const std::string monitor = login("monitor", "monitor");
    const auto held = []
    {
        const auto names = client().listDatabaseNames();
        return std::count(names.begin(), names.end(), kDatabase) == 1;
    };
    const auto strand = [](const Document& change)
    {
        Document everything;
        ASSERT_TRUE(client().update(kDatabase, "study", everything, change).succeeded());
    };
    Document malformed;
    malformed.addNewDocument("$set").add("_versions", std::string("oops"));
    Document nameless;
    nameless.addNewDocument("$unset").add("name", std::string(""));
    const auto named = [](const std::string& name)
    {
        Document change;
        change.addNewDocument("$set").add("name", name);
        return change;
    };
    // No protocol of the capture server, one the designer may not change (DEMO-2), and one it
    // may change but that the capture server maps to another database (LEGACY).
    const Document noProtocol = named("Blood pressure study");
    const Document otherProtocol = named("DEMO-2");
    const Document mappedElsewhere = named("LEGACY");
    const struct
    {
        const char* what;
        std::function<void()> damage;
        std::string token;
        int status;
    } cases[] = {
        // A study document whose links cannot be read still names its protocol.
        {"malformed links", [&] { strand(malformed); }, "", 200},
        {"malformed links, no right", [&] { strand(malformed); }, monitor, 403},
        // Without one, the capture server's study list decides.
        {"no study document",
         [] { ASSERT_TRUE(client().remove(kDatabase, "study", Document()).succeeded()); }, "", 200},
        {"a study document without a name", [&] { strand(nameless); }, "", 200},
        {"a name that is no protocol", [&] { strand(noProtocol); }, "", 200},
        {"a name that is no protocol, no right", [&] { strand(noProtocol); }, monitor, 403},
        {"another protocol's name", [&] { strand(otherProtocol); }, "", 200},
        {"a name mapped to another database", [&] { strand(mappedElsewhere); }, "", 200},
        {"a name mapped to another database, no right", [&] { strand(mappedElsewhere); }, monitor,
         403},
        {"no study document, no right",
         [] { ASSERT_TRUE(client().remove(kDatabase, "study", Document()).succeeded()); }, monitor,
         403},
    };
    for (const auto& c : cases)
    {
        if (!held())
            imported("v1");
        c.damage();
        const Reply reply =
            request("DELETE", "/api/config/remove?study-id=PRO_DEMO1&version-id=all",
                    c.token.empty() ? token_ : c.token);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
        EXPECT_EQ(held(), c.status != 200) << c.what;
        if (c.status == 403)
        {
            EXPECT_NE(reply.body.find("You are not authorized"), std::string::npos) << c.what;
        }
    }
    // A database that is not there is still a study that cannot be loaded.
    const Reply none = remove("all", "NONE");
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(wireOrder(none.body), error("Failed to load NONE"));
}

TEST_F(VersionCommandsTest, ImportAndSyncRefreshTheStudysOwnFieldsFromTheCaptureServer)
{
    const std::string v1 = imported("v1");
    // Name, description and capture-server information of the study document.
    const auto own = []
    {
        const auto study = all(kDatabase, "study").at(0);
        return study->get<std::string>("name") + " | " + study->get<std::string>("description") +
               " | " + study->get("edc-information")->toString();
    };
    const std::string fresh = own();
    EXPECT_EQ(fresh.rfind("DEMO-1 | Demo study: blood pressure at home | {", 0), 0u) << fresh;
    Document stale;
    stale.addNewDocument("$set")
        .add("name", std::string("DEMO-1"))
        .add("description", std::string("stale"))
        .add("edc-information", Poco::MongoDB::NullValue());

    // The import asks the capture server about the protocol of its body, whatever the stored
    // name.
    Document renamed;
    renamed.addNewDocument("$set").add("name", std::string("Blood pressure study"));
    ASSERT_TRUE(client().update(kDatabase, "study", Document(), stale).succeeded());
    ASSERT_TRUE(client().update(kDatabase, "study", Document(), renamed).succeeded());
    const std::string v2 = imported("v2");
    EXPECT_EQ(own(), fresh);
    EXPECT_EQ(listed(), (std::vector<std::string>{v1, v2}));

    ASSERT_TRUE(client().update(kDatabase, "study", Document(), stale).succeeded());
    const std::string v3 = versionOf(sync(v2, "v3"));
    EXPECT_EQ(own(), fresh);
    EXPECT_EQ(listed(), (std::vector<std::string>{v1, v2, v3}));
}

TEST_F(VersionCommandsTest, AFailedStoreLeavesNothingOfTheNewVersion)
{
    const std::string v1 = imported("v1");
    const auto before = snapshot();
    // Each collection of the new version goes in with one insert, after the insert that takes
    // the study's lease: the 12th of the 23 widgets fails, when the items of five collections
    // before are stored and 11 widgets with them.
    const auto halfway = []
    { standIn().failCommand("insert", {.errmsg = "refused", .after = 7, .statement = 11}); };
    const std::string failedLine = "database communication error: refused @ widget | ";
    halfway();
    Testing::LogCapture log({"DataModel.Cfg.Database"});
    Reply reply = copy(v1, "v2");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(wireOrder(reply.body), error("Storage failed"));
    EXPECT_EQ(snapshot(), before);
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(failedLine, 0), 0u) << errors[0];

    // The same for an import, and for the first version of a new study.
    halfway();
    EXPECT_EQ(wireOrder(importStudy("v2").body), error("Storage failed"));
    EXPECT_EQ(snapshot(), before);
    // The import's audit entries are stored with its items: one that fails takes them along.
    standIn().failCommand("insert", {.errmsg = "refused", .after = 8, .statement = 20});
    EXPECT_EQ(wireOrder(importStudy("v2").body), error("Storage failed"));
    EXPECT_EQ(snapshot(), before);
    remove("all");
    halfway();
    EXPECT_EQ(wireOrder(importStudy("v1").body), error("Storage failed"));
    for (const std::string collection : {"study", "version", "widget", "measurement", "audit-log"})
        EXPECT_EQ(all(kDatabase, collection).size(), 0u) << collection;
    EXPECT_EQ(log.count(failedLine), 3u);
    EXPECT_EQ(log.count("database communication error: refused @ audit-log | designer"), 1u);
    // Each of those erasures is recorded beside its request, naming the version it erased.
    const auto records = auditRecords();
    const auto erasedAfterAFailure = [&records](const std::string& name)
    {
        const std::regex record(
            "designer \\| ERASED: version '[0-9a-f]{24}' of 'PRO_DEMO1' \\| "
            "the new version '" +
            name + "', stored in part and erased when its store failed");
        return std::count_if(records.begin(), records.end(),
                             [&](const std::string& text)
                             { return std::regex_match(text, record); });
    };
    EXPECT_EQ(erasedAfterAFailure("v2"), 3);
    EXPECT_EQ(erasedAfterAFailure("v1"), 1);
}

TEST_F(VersionCommandsTest, AListingWhoseReplyIsLostKeepsTheVersionItLists)
{
    // The write that lists the new version runs and only its reply is lost: the study's update
    // for a copy, the study document's insert for the first import of a study.
    const auto loseReplyOf = [](const std::string& command, int after)
    {
        Document control;
        control.add("standinCloseConnection", command).add("applied", true).add("after", after);
        ASSERT_TRUE(Mongo::PooledClient::isOk(*client().runCommand("admin", control)));
    };
    // Whatever the reply, a version the study lists is stored.
    const auto expectListedStored = [](const std::string& what)
    {
        for (const std::string& id : listed())
        {
            EXPECT_FALSE(version(id).isNull()) << what << ": listed " << id << " has no document";
            EXPECT_FALSE(counts(id).empty()) << what << ": listed " << id << " has no items";
        }
    };

    const std::string v1 = imported("v1");
    standIn().takeCommandLog();
    loseReplyOf("update", 1);  // after the update that raises the lock's fence
    // The study lists the copy: it is whole, and the command says so.
    EXPECT_EQ(copy(v1, "v2").status, 200);
    const auto copyLog = standIn().takeCommandLog();
    const auto update =
        std::find_if(copyLog.begin(), copyLog.end(),
                     [](const auto& command) { return command.command == "update"; });
    ASSERT_NE(update, copyLog.end());
    EXPECT_EQ(update->database + "." + update->collection, kDatabase + ".study");
    ASSERT_EQ(listed().size(), 2u);
    expectListedStored("copy");

    // The inserts of a first import before the study document's, the lease's among them.
    remove("all");
    standIn().takeCommandLog();
    imported("v1");
    int before = 0;
    for (const auto& command : standIn().takeCommandLog())
    {
        if (command.command != "insert")
            continue;
        if (command.database == kDatabase && command.collection == "study")
            break;
        ++before;
    }
    remove("all");
    loseReplyOf("insert", before);
    EXPECT_EQ(importStudy("v1").status, 200);
    ASSERT_EQ(listed().size(), 1u);
    expectListedStored("first import");
}

TEST_F(VersionCommandsTest, ACopyWritesNoFieldOfTheStudy)
{
    const std::string v1 = imported("v1");
    // A description the study team made, which the data model does not read as a text.
    Document described;
    described.addNewDocument("$set")
        .addNewDocument("description")
        .add("en", std::string("Blood pressure"))
        .add("nl", std::string("Bloeddruk"));
    ASSERT_TRUE(client().update(kDatabase, "study", Document(), described).succeeded());
    const auto fields = []
    {
        const auto study = all(kDatabase, "study").at(0);
        std::vector<std::string> names;
        study->elementNames(names);
        std::string text;
        for (const std::string& name : names)
            text += name == "_versions" || name == DataModel::Cfg::HeldStudyLock::fenceEpochField ||
                            name == DataModel::Cfg::HeldStudyLock::fenceHolderField
                        ? ""
                        : study->get(name)->toString() + " ";
        return text;
    };
    const std::string before = fields();
    const std::string v2 = versionOf(copy(v1, "v2"));
    EXPECT_EQ(fields(), before);
    EXPECT_EQ(listed(), (std::vector<std::string>{v1, v2}));
}

TEST_F(VersionCommandsTest, AnUnfinishedVersionIsErasedByTheNextCommandOfItsName)
{
    const std::string v1 = imported("v1");
    // What a command cut short leaves: a version with its items and entries, listed nowhere.
    const std::string unfinished = versionOf(copy(v1, "v2"));
    unlist(unfinished);
    const auto left = [](const std::string& versionId)
    {
        std::size_t documents = counts(versionId).size() + (version(versionId).isNull() ? 0 : 1);
        for (const auto& entry : all(kDatabase, "audit-log"))
            documents +=
                DataModel::Cfg::Link::readId(*entry->get<Document::Ptr>("_link")) == versionId;
        return documents;
    };
    ASSERT_GT(left(unfinished), 1u);
    const auto copied = counts(unfinished);

    Testing::LogCapture log({"DataModel.Cfg.MongoConnection"});
    const std::string v2 = versionOf(copy(v1, "v2"));
    EXPECT_NE(v2, unfinished);
    EXPECT_EQ(left(unfinished), 0u);
    EXPECT_EQ(counts(v2), copied);
    EXPECT_EQ(listed(), (std::vector<std::string>{v1, v2}));
    EXPECT_EQ(log.count("Erased the unfinished version '" + unfinished + "' of 'PRO_DEMO1'"), 1u);
    const auto records = auditRecords();
    EXPECT_NE(std::find(records.begin(), records.end(),
                        "designer | ERASED: version '" + unfinished +
                            "' of 'PRO_DEMO1' | the unfinished version 'v2', stored in part and "
                            "never listed: CREATE (COPY) by 'designer'"),
              records.end());
    // A listed version's name stays taken, and what was left beside it of that name goes.
    const std::string beside = versionOf(copy(v1, "v2b"));
    setVersionField(beside, "name", "v2");
    unlist(beside);
    EXPECT_EQ(wireOrder(copy(v1, "v2").body),
              error("Duplicate names for versions are not allowed"));
    EXPECT_EQ(left(beside), 0u);
    EXPECT_EQ(listed(), (std::vector<std::string>{v1, v2}));

    // A store that fails, and the erasure after it too (as when MongoDB goes away): the log
    // names the version, and the next command of its name erases it.
    standIn().failCommand("insert", {.errmsg = "refused", .after = 7, .statement = 11});
    standIn().failCommand("delete", {.errmsg = "gone"});
    EXPECT_EQ(wireOrder(copy(v1, "v3").body), error("Storage failed"));
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    ASSERT_FALSE(errors.empty());
    const std::string& named = errors.back();
    const std::string prefix = "The version '";
    ASSERT_EQ(named.rfind(prefix, 0), 0u) << named;
    const std::string stranded = named.substr(prefix.size(), 24);
    EXPECT_EQ(named, prefix + stranded +
                         "' of 'PRO_DEMO1' is stored in part and not listed, and could not be "
                         "erased: the next import, copy or sync under its name erases it");
    EXPECT_GT(left(stranded), 1u);
    EXPECT_FALSE(version(stranded).isNull());
    // An erasure that did not run to its end leaves no record of one.
    const auto strandedRecords = auditRecords();
    EXPECT_EQ(std::count_if(strandedRecords.begin(), strandedRecords.end(),
                            [&](const std::string& text)
                            { return text.find(stranded) != std::string::npos; }),
              0);
    const std::string v3 = versionOf(copy(v1, "v3"));
    EXPECT_EQ(left(stranded), 0u);
    EXPECT_EQ(listed(), (std::vector<std::string>{v1, v2, v3}));
}

TEST_F(VersionCommandsTest, AnUnlistedVersionWithoutTheStoringMarkIsKept)
{
    // As an older release could leave a whole version, or one made in MongoDB by hand: listed
    // nowhere and not marked as being stored. Also when it is the study's active version.
    const std::string v1 = imported("v1");
    const std::string kept = versionOf(copy(v1, "v2"));
    unlist(kept, false);
    const auto documents = counts(kept);
    for (const bool active : {false, true})
    {
        if (active)
        {
            Document update;
            DataModel::Cfg::Link::write(update.addNewDocument("$set"), "_active-version", "version",
                                        kept);
            ASSERT_TRUE(client().update(kDatabase, "study", Document(), update).succeeded());
        }
        for (const Reply& reply : {importStudy("v2"), copy(v1, "v2"), sync(v1, "v2")})
            EXPECT_EQ(wireOrder(reply.body), error("Duplicate names for versions are not allowed"))
                << active;
        EXPECT_FALSE(version(kept).isNull());
        EXPECT_EQ(counts(kept), documents);
        EXPECT_EQ(listed(), std::vector<std::string>{v1});
    }
}

TEST_F(VersionCommandsTest, ConcurrentCommandsListEveryVersionOnce)
{
    const std::string v1 = imported("v1");
    std::vector<Reply> replies(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
    {
        threads.emplace_back([&, i] { replies[i] = importStudy("import-" + std::to_string(i)); });
        // Copies under two names only: one of each name may succeed.
        threads.emplace_back([&, i]
                             { replies[8 + i] = copy(v1, "copy-" + std::to_string(i % 2)); });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<std::string> made{v1};
    int refused = 0;
    for (const Reply& reply : replies)
    {
        if (reply.status == 200)
            made.push_back(versionOf(reply));
        else if (wireOrder(reply.body) == error("Duplicate names for versions are not allowed"))
            ++refused;
        else
            ADD_FAILURE() << reply.body;
    }
    EXPECT_EQ(made.size(), 1u + 8 + 2);
    EXPECT_EQ(refused, 6);
    std::vector<std::string> list = listed();
    std::sort(list.begin(), list.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(list, made);
    std::set<std::string> names;
    for (const auto& stored : all(kDatabase, "version"))
        names.insert(stored->get<std::string>("name"));
    EXPECT_EQ(names.size(), made.size());
    EXPECT_EQ(all(kDatabase, "version").size(), made.size());
}

}  // namespace

TEST_F(VersionCommandsTest, CredentialsUnderAnyCommonNameStayOutOfTheAuditLog)
{
    const std::string version = imported("v1");
    ASSERT_FALSE(version.empty());
    const std::string widget =
        all(kDatabase, "widget")[0]->get<Poco::MongoDB::ObjectId::Ptr>("_id")->toString();
    const std::string missing = "5a1b00000000000000000000";
    const std::vector<std::string> names{
        "password",   "Password",     "pwd",        "passwd",   "pass",     "secret",
        "token",      "Auth-Token",   "session-id", "auth",     "otp",      "OTP",
        "otpCode",    "pin",          "PIN",        "pin-code", "passcode", "Passphrase",
        "credential", "credentials",  "apiKey",     "api-key",  "api_key",  "X-API-Key",
        "apikey",     "client_secret"};
    std::vector<std::string> markers;
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        const std::string& name = names[i];
        // One marker per name and route, so that a finding names both.
        const auto marker = [&](const char* route)
        {
            markers.push_back("m4rker-" + std::to_string(i) + "-" + route);
            return markers.back();
        };
        const auto member = [&](const char* route)
        { return "\"" + name + "\":\"" + marker(route) + "\""; };

        // The login: beside the data, in it (other than the password it reads) and in "meta".
        const std::string inData = name == "password" ? "" : "," + member("login-data");
        const Reply login =
            request("POST", "/api/config/session", "", kJson,
                    R"({"data":{"username":"designer","password":"design+pw")" + inData + "}," +
                        member("login-top") + R"(,"meta":{)" + member("login-meta") + "}}");
        EXPECT_EQ(login.status, 200) << name;

        // The removal of a version that is not stored (404, audited as an error, with its
        // target as a success's): a parameter beside those it reads.
        const Reply removed = request("DELETE",
                                      "/api/config/remove?study-id=" + kDatabase + "&" + name +
                                          "=" + marker("remove-query") + "&version-id=" + missing,
                                      token_);
        EXPECT_EQ(removed.status, 404) << name << removed.body;

        // A JSON:API update: at the top, in "meta" of the document and of the resource, and as an
        // attribute.
        const Reply patched =
            request("PATCH", "/api/config/studies/" + kDatabase + "/widget/" + widget, token_,
                    "application/vnd.api+json",
                    R"({"data":{"type":"widget","id":")" + widget + R"(","attributes":{"name":"W)" +
                        std::to_string(i) + "\"," + member("attribute") + R"(},"meta":{)" +
                        member("resource-meta") + "}}," + member("jsonapi-top") + R"(,"meta":{)" +
                        member("document-meta") + "}}");
        EXPECT_EQ(patched.status, 200) << name << patched.body;
    }
    const std::vector<std::string> records = auditRecords();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string& record)
                            { return record.find(" | SUCCES: '") != std::string::npos; }),
              static_cast<std::ptrdiff_t>(2 * names.size() + 2));
    for (const std::string& record : records)
    {
        for (const std::string& found : markers)
            EXPECT_EQ(record.find(found), std::string::npos) << record;
    }
    // What the commands read is still recorded.
    EXPECT_EQ(records[records.size() - 3],
              R"( | SUCCES: 'POST /api/config/session' | { "data": { "username": "designer" } })");
    EXPECT_EQ(records[records.size() - 2],
              "designer | ERROR: 'DELETE /api/config/remove?study-id=" + kDatabase +
                  "&version-id=" + missing + "' | " +
                  error("Failed to load version '" + missing + "'"));
    EXPECT_EQ(records.back(), "designer | SUCCES: 'PATCH /api/config/studies/" + kDatabase +
                                  "/widget/" + widget + R"(' | { "data": { "attributes": { )" +
                                  R"("name": "W)" + std::to_string(names.size() - 1) +
                                  R"(" }, "id": ")" + widget + R"(", "type": "widget" } })");
}
