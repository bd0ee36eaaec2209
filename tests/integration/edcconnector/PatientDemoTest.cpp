/*
 * Runs the patient connector end to end against the fake capture server and a study that was
 * really imported. The fixture loads the demo data, imports DEMO-1 through the design connector,
 * enables its events and stores the result in Mongo. The test then works as two demo patients,
 * each step feeding the next: activation gives the database name, and the listed events and
 * templates give the ids for the widget reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamodel/MongoConnection.h"
#include "datamodel/StudyVersion.h"
#include "tests/integration/edcconnector/PatientTest.h"
#include "tests/integration/edcconnector/StudyDesign.h"

using EdcConnector::Status;
using EdcConnector::VelmoranPatientConnector;

namespace
{

// The demo patients of the fake's demo fixture on the demo study as the importer stores it.
class PatientDemoTest : public Testing::PatientTest
{
public:
    void SetUp() override
    {
        PatientTest::SetUp();
        fake().reset();  // the demo fixture
        auto database = Testing::DesignImport::prepared();
        Status status;
        Testing::DesignImport import(fake());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a failed import is
        // reported here and not as missing events later.
        ASSERT_TRUE(import.connector().getStudy(import.login(), "DEMO-1", "designer", "v1",
                                                *database, status))
            << status.getMessage();
        versionId_ = database->studyVersion()->currentId();
        // Imported events start disabled; study staff switch them on for the app.
        const auto enable = [](auto& event)
        {
            event->setEnabled(true);
            return true;
        };
        database->forEachScheduledEvent(enable);
        database->forEachUnscheduledEvent(enable);
        // Storing comes after the events are enabled, because the patient connector reads the
        // stored documents and not this object.
        DataModel::Cfg::MongoConnection connection(host(), static_cast<int>(port()));
        ASSERT_TRUE(connection.storeDatabase(*database));
    }

protected:
    std::string versionId_;
};

// Shortens each item to its name and record id. An item id is a 24-digit Mongo id, an underscore
// and the record id, so substr(25) leaves "tp.0001.1"; an id shorter than 25 characters would
// throw.
std::vector<std::string> namesOf(const std::vector<std::shared_ptr<DataModel::App::Item>>& items)
{
    std::vector<std::string> names;
    for (const auto& item : items)
    {
        Poco::JSON::Object object;
        item->toJSON(object);
        names.push_back(object.getValue<std::string>("name") + "=" + item->id().substr(25));
    }
    return names;
}

// A vector of derived pointers does not convert to a vector of base pointers, so the range
// constructor converts them one by one.
template <class T>
std::vector<std::shared_ptr<DataModel::App::Item>> items(
    const std::vector<std::shared_ptr<T>>& list)
{
    return {list.begin(), list.end()};
}

}  // namespace

TEST_F(PatientDemoTest, DemoPatientsActivateAndSeeTheirEventsWidgetsAndTemplates)
{
    auto patient = connector();
    Status status;
    std::string database;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    ASSERT_TRUE(patient->activate("DEMO-1-0001", "first-pw", database, study, status))
        << status.getMessage();
    EXPECT_EQ(database, "PRO_DEMO1");

    std::vector<VelmoranPatientConnector::ScheduledEventPtr> events;
    ASSERT_TRUE(patient->getScheduledEvents("DEMO-1-0001", "first-pw", database, versionId_, events,
                                            status));
    EXPECT_EQ(namesOf(items(events)),
              (std::vector<std::string>{"BASELINE=tp.0001.1", "BASELINE-EVENING=tp.0001.2"}));
    // A mismatch above does not stop the test, but events[0] below needs an element.
    ASSERT_FALSE(events.empty());

    std::vector<VelmoranPatientConnector::WidgetPtr> widgets;
    ASSERT_TRUE(patient->getWidgets("DEMO-1-0002", "demo-0002", database, "", events[0]->id(), true,
                                    widgets, status));
    EXPECT_EQ(widgets.size(), 5u);  // every measurement of the timepoint has its record

    events.clear();
    ASSERT_TRUE(patient->getScheduledEvents("DEMO-1-0002", "demo-0002", database, versionId_,
                                            events, status));
    EXPECT_EQ(namesOf(items(events)),
              (std::vector<std::string>{"WEEK-1-PREP=tp.0002.3", "WEEK-1=tp.0002.4"}));
    std::vector<VelmoranPatientConnector::TemplatePtr> templates;
    ASSERT_TRUE(patient->getUnscheduledEventTemplates("DEMO-1-0002", "demo-0002", database,
                                                      versionId_, templates, status));
    EXPECT_EQ(namesOf(items(templates)),
              (std::vector<std::string>{"HEADACHE=evd.headache", "DIZZINESS=evd.dizzy"}));
    ASSERT_FALSE(templates.empty());
    VelmoranPatientConnector::UnscheduledEventPtr started;
    ASSERT_TRUE(patient->createUnscheduledEvent("DEMO-1-0002", "demo-0002", database, "",
                                                templates[0]->id(), started, status))
        << status.getMessage();
    widgets.clear();
    ASSERT_TRUE(patient->getWidgets("DEMO-1-0002", "demo-0002", database, "", started->id(), false,
                                    widgets, status));
    EXPECT_EQ(widgets.size(), 3u);  // the drawing of an unsupported data type is not imported
}
