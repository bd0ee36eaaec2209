// "/api/config/studies/..." behind the service's request handler factory, against the
// capture-server fake of the demo fixture and the MongoDB stand-in holding a small study.

#include <Poco/Format.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/JsonApiConnector.h"
#include "connectors/RequestReader.h"
#include "connectors/SessionToken.h"
#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/Link.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudySchedule.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "edcconnector/VelmoranConfigConnector.h"
#include "tests/integration/connectors/StaffServer.h"
#include "tests/support/HeldLockForTest.h"
#include "tests/support/LogCapture.h"

namespace
{
using Testing::Reply;

const std::string kApiType = "application/vnd.api+json";
const std::string kBase = "/api/config/studies/PRO_DEMO1";
const std::string kContext = "VelmoranConfigConnector::EdcConnector::VelmoranConfigConnector::";

std::string errors(int status, const std::string& title)
{
    return Poco::format(R"({"errors":[{"title":"%s","type":"%d"}],"jsonapi":{"version":"1.0"}})",
                        title, status);
}

// A study as the capture server's record "pro.demo1" (protocol id "DEMO-1") keeps it: two
// versions, the first active; a schedule element whose reference point is the first of two
// scheduled events; widget W1 shown by the first scheduled event and by an unscheduled event,
// with two audit entries about it; widget W2 on the second scheduled event.
struct SmallStudy
{
    std::string study, v1, v2, element, reference, event, unscheduled, w1, w2, entryAboutEvent;
};

class JsonApiInterfaceTest : public Testing::StaffServerTest
{
protected:
    void SetUp() override
    {
        StaffServerTest::SetUp();
        using namespace DataModel::Cfg;
        Database db("PRO_DEMO1");
        auto info = StudyInfo::create(&db);
        info->setName("DEMO-1");
        auto version1 = StudyVersion::createNamed(&db, "v1", "first");
        auto version2 = StudyVersion::createNamed(&db, "v2", "second");
        info->addVersion(version1);
        info->addVersion(version2);
        auto schedule = StudySchedule::createNamed(&db, "schedule", "");
        version1->addSchedule(schedule);
        auto visit = ScheduleElement::createNamed(&db, "visit", "");
        schedule->addElement(visit);
        auto reference = ScheduledEvent::createNamed(&db, "reference", "");
        auto event = ScheduledEvent::createNamed(&db, "event", "");
        visit->addScheduledEvent(reference, true);
        visit->addScheduledEvent(event, false);
        auto unscheduled = UnscheduledEvent::createNamed(&db, "unscheduled", "");
        version1->addUnscheduledEvent(unscheduled);
        auto w1 = Widget::create(&db);
        w1->setName("W1");
        auto w2 = Widget::create(&db);
        w2->setName("W2");
        reference->addWidget(w1);
        unscheduled->addWidget(w1);
        event->addWidget(w2);
        version1->addLinkedAuditEntry("importer", "first about W1", w1);
        version1->addLinkedAuditEntry("importer", "second about W1", w1);
        version1->addLinkedAuditEntry("importer", "about the event", event);
        auto lease = client();
        ASSERT_TRUE(db.store(lease));
        s = {info->id(),  version1->id(),    version2->id(), visit->id(), reference->id(),
             event->id(), unscheduled->id(), w1->id(),       w2->id(),    ""};
        for (const auto& entry : all("PRO_DEMO1", "audit-log"))
        {
            if (entry->get<Poco::MongoDB::Document::Ptr>("_link")->get<std::string>("id") ==
                s.event)
                s.entryAboutEvent = entry->get<Poco::MongoDB::ObjectId::Ptr>("_id")->toString();
        }
        Poco::MongoDB::Document active;
        link(active.addNewDocument("$set"), "_active-version", "version", s.v1);
        ASSERT_TRUE(lease.update("PRO_DEMO1", "study", *withId(s.study), active).succeeded());
    }

    // Every stored document of the study database, for showing that nothing changed; the
    // study document's fence is left out (each write request's lock raises it).
    static std::string dump()
    {
        std::string text;
        for (const std::string& collection : DataModel::Cfg::Database::collectionOrder)
        {
            for (const auto& document : all("PRO_DEMO1", collection))
                text += collection + " " + Testing::withoutFence(*document) + "\n";
        }
        return text;
    }

    // "who | text | linked type:id" of the study's audit entries written after the fixture's.
    static std::vector<std::string> newStudyEntries()
    {
        std::vector<std::string> lines;
        for (const auto& entry : all("PRO_DEMO1", "audit-log"))
        {
            const std::string who = entry->get<std::string>("name");
            if (who == "importer")
                continue;
            const auto link = entry->get<Poco::MongoDB::Document::Ptr>("_link");
            lines.push_back(who + " | " + entry->get<std::string>("description") + " | " +
                            link->get<std::string>("type") + ":" + link->get<std::string>("id"));
        }
        return lines;
    }

    // The ids a link list of a stored document holds, comma-separated.
    static std::string ids(const std::string& collection, const std::string& id,
                           const std::string& list)
    {
        const auto links =
            stored("PRO_DEMO1", collection, id)->get<Poco::MongoDB::Array::Ptr>(list);
        std::vector<std::string> names;
        links->elementNames(names);
        std::string text;
        for (const std::string& name : names)
            text +=
                (text.empty() ? "" : ",") +
                links->Document::get<Poco::MongoDB::Document::Ptr>(name)->get<std::string>("id");
        return text;
    }

    SmallStudy s;
};

// Records every authorization asked for, and asks the capture server.
class RecordingConfig : public EdcConnector::VelmoranConfigConnector
{
public:
    RecordingConfig(const EdcConnector::VelmoranConnector::Settings& settings,
                    std::vector<std::string>& calls)
        : VelmoranConfigConnector(settings), calls_(calls)
    {
    }

    bool validate(const std::string& sessionId, const std::string& protocolId,
                  std::string& protocolRecordId, int& accessLevel,
                  EdcConnector::Status& status) override
    {
        calls_.push_back(Poco::format("%s %s %d", sessionId, protocolId, accessLevel));
        return VelmoranConfigConnector::validate(sessionId, protocolId, protocolRecordId,
                                                 accessLevel, status);
    }

private:
    std::vector<std::string>& calls_;
};
}  // namespace

TEST_F(JsonApiInterfaceTest, RequestsAreCheckedInTheirOrder)
{
    const std::string token = login();
    const std::string before = dump();
    const std::string widget = kBase + "/widget/" + s.w1;
    struct Case
    {
        std::string method;
        std::string target;
        std::string token;
        std::string contentType;
        std::string body;
        int status;
        std::string title;
    };
    const std::string nested = "{\"data\":" + std::string(64, '[') + std::string(64, ']') + "}";
    const std::vector<Case> cases{
        {"GET", kBase, "", "", "", 401, "authorization needed"},
        {"GET", kBase, SessionToken("other key").buildAuthToken("S1", "designer"), "", "", 401,
         "authorization needed"},
        {"GET", kBase, SessionToken(tokenKey).buildAuthToken("S1", ""), "", "", 401,
         "authorization needed"},
        {"GET", kBase + "/widget?x=1", token, "", "", 501, "parameter handling is not supported"},
        {"GET", kBase + "/widget?password=%zz", token, "", "", 400,
         "failed to resolve requested URI"},
        {"POST", kBase + "/widget", token, "application/json", "{}", 415, "application/json"},
        {"POST", kBase + "/widget", token, kApiType + "; charset=utf-8", "[1,2]", 500,
         "exception: 'JSON Exception: the body is no JSON object'"},
        {"POST", kBase + "/widget", token, kApiType, nested, 400, "request body nested too deeply"},
        {"GET", kBase + "/version/" + s.v1 + "/links/_widgets", token, "", "", 400,
         "failed to resolve requested URI"},
        {"GET", kBase + "/widget/" + s.w1 + "/x/y/z", token, "", "", 400,
         "failed to resolve requested URI"},
        {"GET", kBase + "/version/" + s.v1 + "/schedules", token, "", "", 400,
         "failed to resolve requested URI"},
        {"GET", kBase + "/version/" + s.v1 + "/_id", token, "", "", 400,
         "failed to resolve requested URI"},
        {"GET", "/api/config/studies/pro_demo1/widget", token, "", "", 404,
         "Object not found in db"},
        {"GET", "/api/config/studies/PRO%2EDEMO1", token, "", "", 404, "Object not found in db"},
        {"GET", "/api/config/studies/AUDIT/audit-log", token, "", "", 404,
         "Object not found in db"},
        {"GET", "/api/config/studies/ADMIN/study", token, "", "", 404, "Object not found in db"},
        {"GET", kBase + "/system.users", token, "", "", 404, "Object not found in db"},
        {"GET", kBase + "/old-widget", token, "", "", 404, "Object not found in db"},
        {"GET", "/api/config/studies/PRO_DEMO2/widget", token, "", "", 500,
         "Failed to load PRO_DEMO2"},
        {"patch", widget, token, "", "", 400, "patch is not supported"},
        {"get", widget, token, "", "", 400, "get is not supported"},
        {"PUT", widget, token, "", "", 400, "PUT is not supported"},
        {"POST", widget, token, kApiType, "{}", 400, "failed to resolve requested URI"},
        {"PATCH", kBase + "/widget", token, kApiType, "{}", 400, "failed to resolve requested URI"},
        {"DELETE", kBase + "/widget", token, "", "", 400, "failed to resolve requested URI"},
        {"DELETE", kBase, token, "", "", 400, "failed to resolve requested URI"},
        {"DELETE", kBase + "/version/" + s.v1 + "/relationships/_widgets", token, "", "", 403,
         "Removing items through the relation attibute is not supported"},
        {"POST", kBase + "/audit-log", token, kApiType,
         R"({"data":{"type":"audit-log","attributes":{"name":"x"}}})", 403,
         "audit entries cannot be changed"},
        {"PATCH", kBase + "/audit-log/" + s.entryAboutEvent, token, kApiType,
         R"({"data":{"type":"audit-log","id":")" + s.entryAboutEvent +
             R"(","attributes":{"description":"forged"}}})",
         403, "audit entries cannot be changed"},
        {"DELETE", kBase + "/audit-log/" + s.entryAboutEvent, token, "", "", 403,
         "audit entries cannot be changed"},
        {"DELETE", kBase + "/version/" + s.v1, token, "", "", 409,
         "the version is the study's active version"},
        {"DELETE", kBase + "/scheduled-event/" + s.reference, token, "", "", 409,
         "the scheduled event is the reference point of an element"},
    };
    for (const Case& c : cases)
    {
        const Reply reply = request(c.method, c.target, c.token, c.contentType, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.reason, Testing::standardReason(c.status)) << c.method << " " << c.target;
        EXPECT_EQ(reply.contentType, kApiType);
        EXPECT_EQ(wireOrder(reply.body), errors(c.status, c.title)) << c.method << " " << c.target;
    }
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(newStudyEntries(), std::vector<std::string>{});
}

namespace
{
// The relationships member of a body that creates a document in the version.
std::string inVersion(const std::string& versionId)
{
    return R"("relationships":{"versions":{"data":{"type":"version","id":")" + versionId +
           R"("}}})";
}

// A resource as the document store writes it: the attributes (JSON text), one relationship per
// link field (given without "_", in name order) and the self link.
std::string resource(const std::string& type, const std::string& id, const std::string& attributes,
                     const std::vector<std::string>& relations)
{
    const std::string self = kBase + "/" + type + "/" + id;
    std::string relationships;
    for (const std::string& relation : relations)
        relationships +=
            (relationships.empty() ? "" : ",") +
            Poco::format(R"("%s":{"links":{"related":"%s/_%s","self":"%s/relationships/_%s"}})",
                         relation, self, relation, self, relation);
    return Poco::format(
        R"({"attributes":%s,"id":"%s","links":{"self":"%s"},"relationships":{%s},"type":"%s"})",
        attributes, id, self, relationships, type);
}

std::string document(const std::string& data, const std::string& self)
{
    return Poco::format(R"({"data":%s,"jsonapi":{"version":"1.0"},"links":{"self":"%s"}})", data,
                        self);
}

std::string widgetAttributes(const std::string& name)
{
    return R"({"app-information":null,"branch":"0x000000","condition":null,"description":"",)"
           R"("edc-information":null,"name":")" +
           name +
           R"(","number-of-measurements":0,"sequence":0,"type":"UNKNOWN",)"
           R"("type-information":null})";
}

const std::vector<std::string> kWidgetRelations{"audit-entries", "measurements", "version"};
}  // namespace

TEST_F(JsonApiInterfaceTest, ReadsAnswerWithTheStoredDocuments)
{
    const std::string token = login();
    const std::string w2 = resource("widget", s.w2, widgetAttributes("W2"), kWidgetRelations);
    const std::string w2Self = kBase + "/widget/" + s.w2;
    EXPECT_EQ(wireOrder(request("GET", w2Self, token).body), document(w2, w2Self));
    // "widgets" names the same collection.
    EXPECT_EQ(wireOrder(request("GET", kBase + "/widgets/" + s.w2 + "?", token).body),
              document(w2, w2Self));
    const std::string related = kBase + "/scheduled-event/" + s.event + "/_widgets";
    EXPECT_EQ(
        wireOrder(
            request("GET", kBase + "/scheduled-event/" + s.event + "/relationships/_widgets", token)
                .body),
        document("[" + w2 + "]", related));

    const std::vector<std::pair<std::string, std::size_t>> listed{
        {kBase + "/widget", 2},
        {kBase + "/widget/", 2},
        {kBase + "/widget/" + s.w1 + "/_audit-entries", 2},
        {kBase + "/audit-log", 3},
        {kBase + "/measurement", 0},
    };
    for (const auto& [target, count] : listed)
    {
        const Reply reply = request("GET", target, token);
        EXPECT_EQ(reply.status, 200) << target;
        Poco::JSON::Parser parser;
        EXPECT_EQ(
            parser.parse(reply.body).extract<Poco::JSON::Object::Ptr>()->getArray("data")->size(),
            count)
            << target;
    }
    const Reply study = request("GET", kBase, token);
    EXPECT_EQ(study.status, 200);
    EXPECT_NE(study.body.find(R"("id": ")" + s.study + "\""), std::string::npos);
    // Reads leave no request-level audit record.
    EXPECT_EQ(
        auditRecords(),
        std::vector<std::string>{
            R"( | SUCCES: 'POST /api/config/session' | { "data": { "username": "designer" } })"});
}

TEST_F(JsonApiInterfaceTest, CreateUpdateAndRelationUpdateAnswerWithTheStoredState)
{
    const std::string token = login();

    const Reply created =
        request("POST", kBase + "/widgets", token, kApiType,
                R"({"data":{"type":"widget","attributes":{"name":"W3","description":"new"},)" +
                    inVersion(s.v1) + R"(},"meta":{"password":"pw-secret"}})");
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.reason, "Created");
    Poco::JSON::Parser parser;
    const std::string w3 = parser.parse(created.body)
                               .extract<Poco::JSON::Object::Ptr>()
                               ->getObject("data")
                               ->getValue<std::string>("id");
    const std::string w3Self = kBase + "/widget/" + w3;
    EXPECT_EQ(wireOrder(created.body),
              document(resource("widget", w3, R"({"description":"new","name":"W3"})",
                                {"audit-entries", "version"}),
                       w3Self));
    ASSERT_FALSE(stored("PRO_DEMO1", "widget", w3).isNull());

    const Reply updated =
        request("PATCH", kBase + "/widget/" + s.w2, token, kApiType,
                R"({"data":{"type":"widget","id":")" + s.w2 + R"(","attributes":{"name":"W2b"}}})");
    EXPECT_EQ(updated.status, 200);
    const std::string w2Self = kBase + "/widget/" + s.w2;
    EXPECT_EQ(
        wireOrder(updated.body),
        document(resource("widget", s.w2, widgetAttributes("W2b"), kWidgetRelations), w2Self));

    const std::string relationPath = kBase + "/scheduled-event/" + s.event + "/_widgets";
    const Reply relinked = request(
        "PATCH", relationPath, token, kApiType,
        Poco::format(R"({"data":[{"type":"widget","id":"%s"},{"type":"widget","id":"%s"}]})", s.w1,
                     s.w2));
    EXPECT_EQ(relinked.status, 200);
    EXPECT_EQ(
        wireOrder(relinked.body),
        document("[" + resource("widget", s.w1, widgetAttributes("W1"), kWidgetRelations) + "," +
                     resource("widget", s.w2, widgetAttributes("W2b"), kWidgetRelations) + "]",
                 relationPath));
    EXPECT_EQ(ids("scheduled-event", s.event, "_widgets"), s.w1 + "," + s.w2);

    EXPECT_EQ(newStudyEntries(),
              (std::vector<std::string>{
                  "designer | CREATE: collection 'widget', new value: 'W3'. | widget:" + w3,
                  "designer | CREATE: 'widget.description', new value: 'new'. | widget:" + w3,
                  "designer | CREATE: 'widget.name', new value: 'W3'. | widget:" + w3,
                  "designer | UPDATE: attribute 'widget.name', old value: 'W2', new value: "
                  "'W2b'. | widget:" +
                      s.w2,
              }));
    const std::vector<std::string> records = auditRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1],
              R"(designer | SUCCES: 'POST /api/config/studies/PRO_DEMO1/widgets' | { "data": { )"
              R"("attributes": { "description": "new", "name": "W3" }, "relationships": { )"
              R"("versions": { "data": { "id": ")" +
                  s.v1 + R"(", "type": "version" } } }, "type": "widget" } })");
    EXPECT_EQ(records[2], "designer | SUCCES: 'PATCH " + kBase + "/widget/" + s.w2 +
                              R"(' | { "data": { "attributes": { "name": "W2b" }, "id": ")" + s.w2 +
                              R"(", "type": "widget" } })");
    for (const std::string& record : records)
        EXPECT_EQ(record.find("pw-secret"), std::string::npos);
}

TEST_F(JsonApiInterfaceTest, DeletingAWidgetRemovesWhatDependsOnIt)
{
    const std::string token = login();
    const Reply deleted = request("DELETE", kBase + "/widgets/" + s.w1, token);
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.reason, "No Content");
    EXPECT_EQ(deleted.body, "");

    EXPECT_TRUE(stored("PRO_DEMO1", "widget", s.w1).isNull());
    EXPECT_FALSE(stored("PRO_DEMO1", "widget", s.w2).isNull());
    EXPECT_EQ(ids("scheduled-event", s.reference, "_widgets"), "");
    EXPECT_EQ(ids("unscheduled-event", s.unscheduled, "_widgets"), "");
    EXPECT_EQ(ids("scheduled-event", s.event, "_widgets"), s.w2);
    std::vector<std::string> texts;
    for (const auto& entry : all("PRO_DEMO1", "audit-log"))
        texts.push_back(entry->get<std::string>("description"));
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"DELETE: collection 'widget', old value: 'W1'.",
                                               "DELETE: collection 'widget', old value: 'W1'.",
                                               "about the event"}));
    std::vector<std::string> entries = newStudyEntries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{
                  "designer | DELETE: collection 'widget', old value: 'W1'. | scheduled-event:" +
                      s.reference,
                  "designer | DELETE: collection 'widget', old value: 'W1'. | "
                  "unscheduled-event:" +
                      s.unscheduled}));
    EXPECT_EQ(
        auditRecords().back(),
        "designer | SUCCES: 'DELETE /api/config/studies/PRO_DEMO1/widgets/" + s.w1 + "' | {  }");
}

TEST_F(JsonApiInterfaceTest, DeletingAMeasurementKeepsEachWidgetsListsPaired)
{
    // Twelve measurements of v1 on W2, each with its type information; the eleventh also on W1
    // (which has none) and on the event.
    std::vector<std::string> measurements;
    Poco::MongoDB::Array::Ptr information = new Poco::MongoDB::Array;
    for (int n = 0; n < 12; ++n)
    {
        measurements.push_back(oid(500 + n));
        auto measurement = withId(measurements.back());
        link(*measurement, "_version", "version", s.v1);
        insert("PRO_DEMO1", "measurement", measurement);
        information->addNewDocument(DataModel::Cfg::Link::elementName(n))
            .add("unit", "U" + std::to_string(n));
    }
    const auto setLists = [](const std::string& collection, const std::string& id,
                             const std::vector<std::string>& ids,
                             const Poco::MongoDB::Array::Ptr& paired)
    {
        Poco::MongoDB::Document update;
        auto& set = update.addNewDocument("$set");
        DataModel::Cfg::Link::writeArray(set, "_measurements", "measurement", ids);
        if (paired)
            set.add("type-information", paired);
        ASSERT_TRUE(client().update("PRO_DEMO1", collection, *withId(id), update).succeeded());
    };
    const std::string deleted = measurements[10];
    setLists("widget", s.w2, measurements, information);
    setLists("widget", s.w1, {deleted}, nullptr);
    setLists("scheduled-event", s.event, {deleted, measurements[0]}, nullptr);

    // The path names the measurement in capitals: the same id.
    const Reply reply =
        request("DELETE", kBase + "/measurement/" + Poco::toUpper(deleted), login());
    EXPECT_EQ(reply.status, 204) << reply.body;
    EXPECT_TRUE(stored("PRO_DEMO1", "measurement", deleted).isNull());
    std::vector<std::string> kept = measurements;
    kept.erase(kept.begin() + 10);
    std::string keptIds;
    std::string keptUnits;
    for (std::size_t n = 0; n < kept.size(); ++n)
    {
        keptIds += (n ? "," : "") + kept[n];
        keptUnits += std::string(n ? "," : "") + "U" + std::to_string(n < 10 ? n : n + 1);
    }
    EXPECT_EQ(ids("widget", s.w2, "_measurements"), keptIds);
    std::string storedUnits;
    const auto widget = stored("PRO_DEMO1", "widget", s.w2);
    const auto& paired = *widget->get<Poco::MongoDB::Array::Ptr>("type-information");
    for (const std::string& name : DataModel::orderedElementNames(paired))
        storedUnits +=
            (storedUnits.empty() ? "" : ",") +
            paired.Document::get<Poco::MongoDB::Document::Ptr>(name)->get<std::string>("unit");
    EXPECT_EQ(storedUnits, keptUnits);
    EXPECT_EQ(ids("widget", s.w1, "_measurements"), "");
    EXPECT_TRUE(
        stored("PRO_DEMO1", "widget", s.w1)->isType<Poco::MongoDB::NullValue>("type-information"));
    EXPECT_EQ(ids("scheduled-event", s.event, "_measurements"), measurements[0]);
    // One request, one record.
    EXPECT_EQ(auditRecords().back(), "designer | SUCCES: 'DELETE " + kBase + "/measurement/" +
                                         Poco::toUpper(deleted) + "' | {  }");
}

TEST_F(JsonApiInterfaceTest, DeletingAnElementOrScheduleTakesWhatItOwnsInTheTree)
{
    // A second element of the schedule lists the event too.
    const std::string token = login();
    const std::string schedule =
        all("PRO_DEMO1", "schedule")[0]->get<Poco::MongoDB::ObjectId::Ptr>("_id")->toString();
    const std::string other = oid(700);
    auto element = withId(other);
    link(*element, "_version", "version", s.v1);
    Poco::MongoDB::Array::Ptr events = new Poco::MongoDB::Array;
    link(*events, DataModel::Cfg::Link::elementName(0), "scheduled-event", s.event);
    element->add("_scheduled-events", events);
    insert("PRO_DEMO1", "element", element);
    Poco::MongoDB::Document listed;
    link(listed.addNewDocument("$push"), "_elements", "element", other);
    ASSERT_TRUE(client().update("PRO_DEMO1", "schedule", *withId(schedule), listed).succeeded());
    const auto setReferencePoint = [&](const std::string& event)
    {
        Poco::MongoDB::Document update;
        auto& set = update.addNewDocument("$set");
        if (event.empty())
            set.add("_reference-point", Poco::MongoDB::NullValue());
        else
            link(set, "_reference-point", "scheduled-event", event);
        ASSERT_TRUE(client().update("PRO_DEMO1", "element", *withId(other), update).succeeded());
    };

    // The visit's own reference point is also the other element's: nothing goes.
    setReferencePoint(s.reference);
    const std::string before = dump();
    const Reply refused = request("DELETE", kBase + "/element/" + s.element, token);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(wireOrder(refused.body),
              errors(409, "the scheduled event is the reference point of an element"));
    EXPECT_EQ(dump(), before);
    setReferencePoint("");

    // The visit takes its reference event along; the event the other element lists stays.
    EXPECT_EQ(request("DELETE", kBase + "/element/" + s.element, token).status, 204);
    EXPECT_TRUE(stored("PRO_DEMO1", "element", s.element).isNull());
    EXPECT_TRUE(stored("PRO_DEMO1", "scheduled-event", s.reference).isNull());
    EXPECT_FALSE(stored("PRO_DEMO1", "scheduled-event", s.event).isNull());
    EXPECT_EQ(ids("schedule", schedule, "_elements"), other);
    const std::string element1 = kBase + "/element/" + s.element;
    std::vector<std::string> records = auditRecords();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(records.end() - 2, records.end()),
              (std::vector<std::string>{"designer | SUCCES: 'DELETE " + kBase +
                                            "/scheduled-event/" + s.reference +
                                            "' | { \"deleted-with\": \"" + element1 + "\" }",
                                        "designer | SUCCES: 'DELETE " + element1 + "' | {  }"}));

    // The schedule takes the other element with the event, and the entry about the event.
    EXPECT_EQ(request("DELETE", kBase + "/schedule/" + schedule, token).status, 204);
    for (const auto& [collection, id] :
         std::vector<std::pair<std::string, std::string>>{{"schedule", schedule},
                                                          {"element", other},
                                                          {"scheduled-event", s.event},
                                                          {"audit-log", s.entryAboutEvent}})
        EXPECT_TRUE(stored("PRO_DEMO1", collection, id).isNull()) << collection;
    EXPECT_EQ(ids("version", s.v1, "_schedules"), "");
    records = auditRecords();
    ASSERT_GE(records.size(), 3u);
    const std::string schedulePath = kBase + "/schedule/" + schedule;
    EXPECT_EQ(std::vector<std::string>(records.end() - 3, records.end()),
              (std::vector<std::string>{
                  "designer | SUCCES: 'DELETE " + kBase + "/scheduled-event/" + s.event +
                      "' | { \"deleted-with\": \"" + schedulePath + "\" }",
                  "designer | SUCCES: 'DELETE " + kBase + "/element/" + other +
                      "' | { \"deleted-with\": \"" + schedulePath + "\" }",
                  "designer | SUCCES: 'DELETE " + schedulePath + "' | {  }"}));
    // Nothing else of the study changed: the widgets, the unscheduled event and both versions.
    for (const auto& [collection, id] :
         std::vector<std::pair<std::string, std::string>>{{"widget", s.w1},
                                                          {"widget", s.w2},
                                                          {"unscheduled-event", s.unscheduled},
                                                          {"version", s.v2}})
        EXPECT_FALSE(stored("PRO_DEMO1", collection, id).isNull()) << collection;
    EXPECT_EQ(ids("unscheduled-event", s.unscheduled, "_widgets"), s.w1);
}

TEST_F(JsonApiInterfaceTest, DeletingAVersionUnlistsItFromTheStudy)
{
    const std::string token = login();
    EXPECT_EQ(request("DELETE", kBase + "/version/" + s.v2, token).status, 204);
    EXPECT_TRUE(stored("PRO_DEMO1", "version", s.v2).isNull());
    EXPECT_EQ(ids("study", s.study, "_versions"), s.v1);
    EXPECT_EQ(newStudyEntries(),
              std::vector<std::string>{
                  "designer | DELETE: collection 'version', old value: 'v2'. | study:" + s.study});
}

TEST_F(JsonApiInterfaceTest, ADeleteUnderACollectionThatDoesNotHoldTheIdTakesNothing)
{
    const std::string token = login();
    const std::string before = dump();
    // The ids of documents of other collections (their audit entries and links stay), an id
    // of no document and one of a version that is gone.
    for (const std::string& path : std::vector<std::string>{
             "/measurement/" + s.w1, "/unscheduled-event/" + s.event, "/element/" + s.reference,
             "/schedule/" + s.element, "/widget/" + s.v2, "/version/" + s.w2,
             "/version/5a0000000000000000000001", "/scheduled-event/not-an-id"})
    {
        const Reply reply = request("DELETE", kBase + path, token);
        EXPECT_EQ(reply.status, 204) << path << " " << reply.body;
        EXPECT_EQ(dump(), before) << path;
        EXPECT_EQ(auditRecords().back(), "designer | SUCCES: 'DELETE " + kBase + path + "' | {  }");
    }
    for (const std::string& record : auditRecords())
        EXPECT_EQ(record.find("ERASED"), std::string::npos) << record;

    // A version deleted is recorded as erased once, by the request that erased it.
    EXPECT_EQ(request("DELETE", kBase + "/version/" + s.v2, token).status, 204);
    EXPECT_EQ(request("DELETE", kBase + "/version/" + s.v2, token).status, 204);
    std::vector<std::string> erased;
    for (const std::string& record : auditRecords())
    {
        if (record.find("ERASED") != std::string::npos)
            erased.push_back(record);
    }
    EXPECT_EQ(erased, std::vector<std::string>{"designer | ERASED: version '" + s.v2 +
                                               "' of 'PRO_DEMO1' | deleted through the JSON:API"});
}

TEST_F(JsonApiInterfaceTest, FailedStepsChangeNothingOrStopBeforeTheItemGoes)
{
    const std::string token = login();
    const std::string before = dump();
    const std::string missing = "5a0000000000000000000001";

    // No document to update: nothing is updated or audited.
    const Reply unknown = request(
        "PATCH", kBase + "/widget/" + missing, token, kApiType,
        R"({"data":{"type":"widget","id":")" + missing + R"(","attributes":{"name":"x"}}})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(
        wireOrder(unknown.body),
        R"({"errors":[{"source":{"pointer":")" + kBase + "/widget/" + missing +
            R"("},"title":"Object not found in db","type":"404"}],"jsonapi":{"version":"1.0"}})");

    // The update fails: no entry about a change that was never stored.
    standIn().failCommand("findAndModify", {.writeError = false});
    const Reply refused =
        request("PATCH", kBase + "/widget/" + s.w2, token, kApiType,
                R"({"data":{"type":"widget","id":")" + s.w2 + R"(","attributes":{"name":"W2b"}}})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(wireOrder(refused.body), errors(500, "Internal db error: 'injected failure'"));

    // The first unlink fails (the update after the one that raises the lock's fence): the
    // cascade stops with nothing changed.
    standIn().failCommand("update", {.after = 1});
    const Reply unlinkFailed = request("DELETE", kBase + "/widget/" + s.w1, token);
    EXPECT_EQ(unlinkFailed.status, 500);
    EXPECT_EQ(wireOrder(unlinkFailed.body), errors(500, "Internal db error: 'injected failure'"));
    EXPECT_EQ(dump(), before);

    // Deleting the entries about the widget fails: the widget itself stays.
    standIn().failCommand("delete", {});
    const Reply deleteFailed = request("DELETE", kBase + "/widget/" + s.w1, token);
    EXPECT_EQ(deleteFailed.status, 500);
    EXPECT_EQ(wireOrder(deleteFailed.body), errors(500, "Internal db error: 'injected failure'"));
    EXPECT_FALSE(stored("PRO_DEMO1", "widget", s.w1).isNull());
    EXPECT_EQ(ids("scheduled-event", s.reference, "_widgets"), "");

    const std::vector<std::string> records = auditRecords();
    ASSERT_EQ(records.size(), 5u);
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_EQ(records[i].substr(0, 18), "designer | ERROR: ") << records[i];
}

TEST_F(JsonApiInterfaceTest, WritesThatWouldBreakTheStudysStructureAreRefusedAndChangeNothing)
{
    const std::string token = login();
    Poco::MongoDB::Document published;
    published.addNewDocument("$set").add("state", std::string("Published"));
    ASSERT_TRUE(client().update("PRO_DEMO1", "version", *withId(s.v2), published).succeeded());
    const std::string before = dump();
    const std::string studyPath = kBase + "/study/" + s.study;
    const std::string widget = kBase + "/widget/" + s.w1;
    const auto identifier = [](const std::string& type, const std::string& id)
    { return R"({"type":")" + type + R"(","id":")" + id + "\"}"; };
    const auto patch =
        [](const std::string& type, const std::string& id, const std::string& members)
    { return R"({"data":{"type":")" + type + R"(","id":")" + id + "\"," + members + "}}"; };
    const std::string linkAttribute =
        "' is not allowed: names beginning with '_' are links, written as relationships";
    const std::string versionsByCommands =
        "a study's versions are added and removed only through /api/config (import, copy, sync, "
        "remove)";
    const std::string studyOwnFields =
        "the study's 'name', 'study' and 'edc-information' are the capture server's and the "
        "database's: they change with a re-import through /api/config/studies";
    struct Case
    {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string title;
        std::string pointer;  // the error's source, when it has one
    };
    const std::vector<Case> cases{
        {"PATCH", studyPath, patch("study", s.study, R"("attributes":{"_versions":"oops"})"), 400,
         "attribute name '_versions" + linkAttribute, ""},
        {"PATCH", widget, patch("widget", s.w1, R"("attributes":{"_measurements":"oops"})"), 400,
         "attribute name '_measurements" + linkAttribute, ""},
        {"PATCH", studyPath + "/_active-version",
         R"({"data":)" + identifier("version", "null") + "}", 404,
         "Related object not found in db: version 'null'", kBase + "/version/null"},
        {"PATCH", studyPath + "/relationships/_active-version",
         R"({"data":)" + identifier("widget", s.w1) + "}", 409,
         "the active version must be one of the study's versions", ""},
        {"PATCH", studyPath,
         patch(
             "study", s.study,
             R"("relationships":{"active-version":{"data":)" + identifier("version", s.w2) + "}}"),
         404, "Related object not found in db: version '" + s.w2 + "'", kBase + "/version/" + s.w2},
        {"PATCH", studyPath,
         patch("study", s.study,
               R"("relationships":{"versions":{"data":[)" + identifier("version", s.v1) + "]}}"),
         409, versionsByCommands, ""},
        {"PATCH", studyPath + "/_versions", R"({"data":[)" + identifier("version", s.v1) + "]}",
         409, versionsByCommands, ""},
        {"POST", kBase + "/widgets",
         R"({"data":{"type":"widget","relationships":{"measurements":{"data":[)" +
             identifier("$cmd", "a.b") + R"(]},"versions":{"data":)" + identifier("version", s.v1) +
             "}}}}",
         404, "Related object not found in db: $cmd 'a.b'", kBase + "/$cmd/a.b"},
        {"PATCH", widget,
         patch("widget", s.w1,
               R"("relationships":{"measurements":{"data":[)" + identifier("measurement", s.w2) +
                   "]}}"),
         404, "Related object not found in db: measurement '" + s.w2 + "'",
         kBase + "/measurement/" + s.w2},
        {"PATCH", kBase + "/scheduled-event/" + s.event + "/_widgets",
         R"({"data":[)" + identifier("widget", s.event) + "]}", 404,
         "Related object not found in db: widget '" + s.event + "'", kBase + "/widget/" + s.event},
        {"PATCH", studyPath,
         patch("study", s.study, R"("attributes":{"name":"Blood pressure study"})"), 409,
         studyOwnFields, ""},
        {"PATCH", studyPath,
         patch("study", s.study, R"("attributes":{"description":"x","study":"PRO_DEMO2"})"), 409,
         studyOwnFields, ""},
        {"PATCH", studyPath,
         patch("study", s.study, R"("attributes":{"edc-information":{"protocol-id":"DEMO-2"}})"),
         409, studyOwnFields, ""},
        {"POST", kBase + "/study", R"({"data":{"type":"study","attributes":{"name":"DEMO-1"}}})",
         409, "a study is made by importing it through /api/config/studies", ""},
        {"DELETE", studyPath, "", 409,
         "a study is removed with its database through /api/config/remove", ""},
        {"POST", kBase + "/version", R"({"data":{"type":"version","attributes":{"name":"v3"}}})",
         409, "a version is made by an import, copy or sync through /api/config", ""},
        {"DELETE", kBase + "/version/" + s.v2, "", 403,
         "Failed to delete: 'PRO_DEMO1'; state is 'Published'.", ""},
        {"PATCH", kBase + "/version/" + s.v2,
         patch("version", s.v2, R"("attributes":{"description":"x","name":"v1"})"), 403,
         "Duplicate names for versions are not allowed", ""},
        {"GET", widget + "/_foo", "", 404, "Relation not found in db", widget + "/_foo"},
    };
    for (const Case& c : cases)
    {
        const Reply reply = request(c.method, c.target, token, kApiType, c.body);
        const std::string source =
            c.pointer.empty() ? "" : R"("source":{"pointer":")" + c.pointer + "\"},";
        EXPECT_EQ(wireOrder(reply.body),
                  Poco::format(R"({"errors":[{%s"title":"%s","type":"%d"}],"jsonapi":{"version":)"
                               R"("1.0"}})",
                               source, c.title, c.status))
            << c.method << " " << c.target << " " << c.body;
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.reason, Testing::standardReason(c.status)) << c.method << " " << c.target;
    }
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(newStudyEntries(), std::vector<std::string>{});

    // A version keeps its own name along with another change.
    const Reply renamed =
        request("PATCH", kBase + "/version/" + s.v2, token, kApiType,
                patch("version", s.v2, R"("attributes":{"description":"x","name":"v2"})"));
    EXPECT_EQ(renamed.status, 200) << renamed.body;

    // A reorder of the versions is no change of the list.
    const Reply reordered = request(
        "PATCH", studyPath + "/_versions", token, kApiType,
        "{\"data\":[" + identifier("version", s.v2) + "," + identifier("version", s.v1) + "]}");
    EXPECT_EQ(reordered.status, 200) << reordered.body;
    EXPECT_EQ(ids("study", s.study, "_versions"), s.v2 + "," + s.v1);

    // The study's own fields as stored may come along with a change of another.
    const std::string edcInformation =
        stored("PRO_DEMO1", "study", s.study)->get("edc-information")->toString();
    const Reply described =
        request("PATCH", studyPath, token, kApiType,
                patch("study", s.study,
                      R"("attributes":{"description":"new","name":"DEMO-1","study":"PRO_DEMO1"})"));
    EXPECT_EQ(described.status, 200) << described.body;
    const auto study = stored("PRO_DEMO1", "study", s.study);
    EXPECT_EQ(study->get<std::string>("description") + " " + study->get<std::string>("name") + " " +
                  study->get("edc-information")->toString(),
              "new DEMO-1 " + edcInformation);
}

TEST_F(JsonApiInterfaceTest, AVersionsStateMovesOnlyAsTheDataModelAllows)
{
    // Each state held, and what a PATCH of each state asked for leaves stored: "=" the state
    // asked (stored, or written back), "-" refused with nothing stored.
    struct Case
    {
        std::string held;
        std::string outcomes;  // for kAsked, in order
    };
    const std::vector<std::string> kAsked{"Draft",     "Published",  "Invalid", "Banana",
                                          "published", "Published ", ""};
    const std::vector<Case> cases{
        {"Draft", "===----"},  {"Published", "-==----"}, {"Invalid", "-==----"},
        {"Banana", "--==---"}, {"", "--=---="},
    };
    const std::string token = login();
    const auto patch = [&](const std::string& attributes)
    {
        return request("PATCH", kBase + "/version/" + s.v2, token, kApiType,
                       R"({"data":{"type":"version","id":")" + s.v2 + R"(","attributes":)" +
                           attributes + "}}");
    };
    for (const Case& c : cases)
    {
        for (std::size_t n = 0; n < kAsked.size(); ++n)
        {
            const std::string& asked = kAsked[n];
            Poco::MongoDB::Document held;
            held.addNewDocument("$set").add("state", c.held);
            ASSERT_TRUE(client().update("PRO_DEMO1", "version", *withId(s.v2), held).succeeded());
            const std::string before = dump();
            const std::size_t entries = newStudyEntries().size();
            const Reply reply =
                patch(R"({"description":"asked )" + asked + R"(","state":")" + asked + "\"}");
            const std::string state =
                stored("PRO_DEMO1", "version", s.v2)->get<std::string>("state");
            if (c.outcomes[n] == '=')
            {
                EXPECT_EQ(reply.status, 200) << c.held << " -> " << asked << ": " << reply.body;
                EXPECT_EQ(state, asked) << c.held << " -> " << asked;
                continue;
            }
            EXPECT_EQ(reply.status, 409) << c.held << " -> " << asked;
            EXPECT_EQ(wireOrder(reply.body),
                      errors(409, "the state of a version does not change from '" + c.held +
                                      "' to '" + asked + "'"));
            EXPECT_EQ(dump(), before) << c.held << " -> " << asked;
            EXPECT_EQ(newStudyEntries().size(), entries) << c.held << " -> " << asked;
        }
    }
    // Without a "state" a write of a version goes on as before.
    EXPECT_EQ(patch(R"({"description":"only"})").status, 200);
}

TEST_F(JsonApiInterfaceTest, AChangeStoredWithoutItsAuditEntryAnswers500)
{
    Testing::LogCapture log("JsonApiConnector");
    const std::string token = login();
    const std::string unaudited = errors(500, "the change was stored, but its audit entry was not");
    // The first insert of each write takes the study's lease.
    standIn().failCommand("insert", {.after = 1});
    const Reply updated =
        request("PATCH", kBase + "/widget/" + s.w2, token, kApiType,
                R"({"data":{"type":"widget","id":")" + s.w2 + R"(","attributes":{"name":"W2b"}}})");
    EXPECT_EQ(updated.status, 500);
    EXPECT_EQ(wireOrder(updated.body), unaudited);
    EXPECT_EQ(stored("PRO_DEMO1", "widget", s.w2)->get<std::string>("name"), "W2b");

    standIn().failCommand("insert", {.after = 2});
    const Reply created =
        request("POST", kBase + "/widgets", token, kApiType,
                R"({"data":{"type":"widget","attributes":{"name":"W3"},)" + inVersion(s.v1) + "}}");
    EXPECT_EQ(created.status, 500);
    EXPECT_EQ(wireOrder(created.body), unaudited);
    EXPECT_EQ(newStudyEntries().size(), 1u);  // the create's entry of the document only

    std::vector<std::string> lines;
    for (const auto& line : log.lines())
        lines.push_back(std::to_string(line.priority) + " " + line.text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "3 Stored 'PRO_DEMO1/widget/" + s.w2 + "' without its audit entries");
    EXPECT_EQ(lines[1].rfind("3 Stored 'PRO_DEMO1/widget/", 0), 0u) << lines[1];
    EXPECT_EQ(auditRecords().back().rfind("designer | ERROR: 'POST ", 0), 0u);
}

TEST_F(JsonApiInterfaceTest, TheCaptureServerAuthorizesEachMethodOnTheStudy)
{
    std::vector<std::string> calls;
    HTTPRequestHandlerFactory::Makers makers = HTTPRequestHandlerFactory::defaultMakers();
    makers.jsonApi =
        [&calls](const HTTPRequestHandlerFactory::Records& r) -> Poco::Net::HTTPRequestHandler*
    {
        return new JsonApiConnector("/api/config/studies", "studies",
                                    std::make_shared<RecordingConfig>(*r.edcSettings, calls),
                                    *r.jsonApiSettings, r.configSettings->getTokenKey());
    };
    useMakers(makers);
    const std::string token = login();
    const std::string w2 = kBase + "/widget/" + s.w2;
    EXPECT_EQ(request("GET", kBase + "/widget", token).status, 200);
    EXPECT_EQ(
        request("POST", kBase + "/widget", token, kApiType,
                R"({"data":{"type":"widget","attributes":{"name":"W3"},)" + inVersion(s.v1) + "}}")
            .status,
        201);
    EXPECT_EQ(
        request("PATCH", w2, token, kApiType,
                R"({"data":{"type":"widget","id":")" + s.w2 + R"(","attributes":{"name":"x"}}})")
            .status,
        200);
    EXPECT_EQ(request("DELETE", w2, token).status, 204);
    EXPECT_EQ(request("PUT", w2, token).status, 400);
    EXPECT_EQ(calls, (std::vector<std::string>{"S1 DEMO-1 0", "S1 DEMO-1 1", "S1 DEMO-1 1",
                                               "S1 DEMO-1 2"}));
}

TEST_F(JsonApiInterfaceTest, RefusalsOfTheCaptureServerChangeNothing)
{
    const std::string w2 = kBase + "/widget/" + s.w2;
    const std::string patch =
        R"({"data":{"type":"widget","id":")" + s.w2 + R"(","attributes":{"name":"x"}}})";
    const auto refusal = [](int status, const std::string& message)
    {
        return Poco::format(R"({"errors":[{"detail":"%s","meta":{"debug":"empty","message":"%s",)"
                            R"("sender":"%svalidate","status":"error"},"title":"%svalidate",)"
                            R"("type":"%d"}],"jsonapi":{"version":"1.0"}})",
                            message, message, kContext, kContext, status);
    };
    const std::string forbidden =
        refusal(403, "You are not authorized to perform the requested action.");
    const std::string before = dump();

    // May read the study, but not change its design.
    const std::string monitor = login("monitor", "monitor");
    EXPECT_EQ(request("GET", w2, monitor).status, 200);
    const std::vector<std::pair<std::string, std::string>> changes{
        {"POST", kBase + "/widget"}, {"PATCH", w2}, {"DELETE", w2}};
    for (const auto& [method, target] : changes)
    {
        const Reply reply = request(method, target, monitor, kApiType,
                                    method == "POST" ? R"({"data":{"type":"widget"}})" : patch);
        EXPECT_EQ(reply.status, 403) << method;
        EXPECT_EQ(wireOrder(reply.body), forbidden) << method;
    }

    const std::string designer = login();
    fake().addFault(R"({"match":{"name":"protocol"},"message":{"id":"DB","text":"offline"}})");
    const Reply failed = request("PATCH", w2, designer, kApiType, patch);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(wireOrder(failed.body), refusal(500, "validate : offline"));

    request("DELETE", "/api/config/session", designer);
    const Reply expired = request("DELETE", w2, designer);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(wireOrder(expired.body), refusal(401, "validate : session invalid or expired"));

    EXPECT_EQ(dump(), before);
}

TEST_F(JsonApiInterfaceTest, RequestLevelAuditRecordsNameMethodTargetAndOutcome)
{
    const std::string token = login();
    request("GET", kBase);
    request("GET", kBase + "/widget", token);
    request("GET", kBase + "/widget?x=1", token);
    request("POST", kBase + "/widget?password=secret&x=1", token);
    request("patch", kBase + "/widget/" + s.w2, token);
    EXPECT_EQ(
        auditRecords(),
        (std::vector<std::string>{
            R"( | SUCCES: 'POST /api/config/session' | { "data": { "username": "designer" } })",
            " | ERROR: ' ' | " + errors(401, "authorization needed"),
            "designer | ERROR: 'POST " + kBase + "/widget' | " +
                errors(501, "parameter handling is not supported"),
            "designer | ERROR: 'patch " + kBase + "/widget/" + s.w2 + "' | " +
                errors(400, "patch is not supported"),
        }));
}

TEST_F(JsonApiInterfaceTest, BodiesAboveOneMebibyteAreRefusedWithoutReadingThem)
{
    // Only the head goes out: the refusal must come before any of the body is read.
    const Reply reply =
        request("POST", kBase + "/widget", login(), kApiType, "", RequestReader::maxBodySize + 1);
    EXPECT_EQ(reply.status, 413);
    EXPECT_FALSE(reply.keepAlive);
    EXPECT_EQ(wireOrder(reply.body), errors(413, "request body too large"));
}
