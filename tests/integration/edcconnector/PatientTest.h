#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MimeMap.h"
#include "edcconnector/VelmoranPatientConnector.h"
#include "tests/support/MongoStandIn.h"
#include "tests/support/VelmoranFake.h"

namespace Testing
{

// Patients of the capture-server fake for the patient connector's tests. P-1 is enlisted with
// a password that needs encoding in a query and has records of every kind; P-2 and P-3 have no
// password yet; P-4's enlistment has an empty protocol id.
inline const std::string kPatientFixture = R"({
  "patients": [
    {"pid": "P-1", "password": "pw 1&+", "enlistment-id": "enl.1", "protocol-id": "PRO-A",
     "subject-id": "S-1", "subject-nr": "0001", "schedule-id": "SCH-1",
     "openOccasions": " 3, 5,,7 ", "allowedEvents": "Headache, Dizziness",
     "subject": {"record-id": "sub.1", "fields": {"email": "p1@example.org", "note": "a&b<c'd"}},
     "timepoints": [
       {"id": "tp.1", "sct-id": "sct.1", "expected-date-time": "15/03/2016 14:30",
        "data-complete": "no", "value": "?", "data-type": "yes-no", "input-format": ""},
       {"id": "tp.2", "sct-id": "sct.2", "expected-date-time": "?", "data-complete": "no",
        "value": "?", "data-type": "void", "input-format": ""},
       {"id": "tp.3", "sct-id": "sct.3", "expected-date-time": "16/03/2016 08:00",
        "data-complete": "yes", "value": "1", "data-type": "yes-no", "input-format": ""},
       {"id": "tp.4", "sct-id": "sct.4", "expected-date-time": "17/03/2016 08:00",
        "data-complete": "Yes", "value": "?", "data-type": "yes-no", "input-format": ""},
       {"id": "tp.5", "sct-id": "sct.1", "expected-date-time": "18/03/2016 9:05",
        "data-complete": "no", "value": "?", "data-type": "yes-no", "input-format": ""}],
     "measurements": [
       {"id": "m.1", "parent-type": "scm", "parent-id": "scm.1", "name": "weight",
        "value": "72", "data-type": "integer", "input-format": "999"},
       {"id": "m.2", "parent-type": "scm", "parent-id": "scm.2", "name": "visit",
        "value": "20160315", "data-type": "Date", "input-format": ""},
       {"id": "m.3", "parent-type": "scm", "parent-id": "scm.3", "name": "count",
        "value": "20160315", "data-type": "number", "input-format": "99999999"}],
     "event-templates": {"Headache": [{"name": "severity", "data-type": "integer"}]},
     "clock": "16/03/2016 09:00"},
    {"pid": "P-2", "password": null, "protocol-id": "PRO-A"},
    {"pid": "P-3", "password": null, "protocol-id": "PRO-LATER"},
    {"pid": "P-4", "password": null, "protocol-id": ""}
  ]
})";

inline const std::string kPassword = "pw 1&+";
inline const std::string kHead = "<?xml version='1.0' encoding='UTF-8'?><xmlreq>";
inline const std::string kPatientContext =
    "VelmoranPatientConnector::EdcConnector::VelmoranPatientConnector::";

// One request the fake received: its query parameters after "uid" and its body.
struct SentRequest
{
    std::vector<std::string> parameters;
    std::string body;
};

// Tests of the patient connector against the capture-server fake (one for the suite, back to
// the patients above before every test) and the MongoDB stand-in.
class PatientTest : public MongoStandInTest
{
public:
    static void SetUpTestSuite()
    {
        MongoStandInTest::SetUpTestSuite();
        fake_ = std::make_unique<VelmoranFake>();
    }
    static void TearDownTestSuite()
    {
        fake_.reset();
        MongoStandInTest::TearDownTestSuite();
    }
    void SetUp() override
    {
        MongoStandInTest::SetUp();
        fake_->reset(kPatientFixture);
    }

    static VelmoranFake& fake() { return *fake_; }

    // A connector for the fake and the stand-in, naming attachments as the service does.
    static std::unique_ptr<EdcConnector::VelmoranPatientConnector> connector()
    {
        auto settings = fake_->settings();
        settings.setDbHost(host());
        settings.setDbPort(static_cast<int>(port()));
        return std::make_unique<EdcConnector::VelmoranPatientConnector>(
            settings, [](const std::string& type) { return MimeMap().getExtension(type); });
    }

    // The requests the fake received, in order.
    static std::vector<SentRequest> sent()
    {
        std::vector<SentRequest> result;
        auto log = fake_->requests();
        for (unsigned i = 0; i < log->size(); ++i)
        {
            auto entry = log->getObject(i);
            auto parameters = VelmoranFake::parameters(entry);
            if (!parameters.empty() && parameters.front().rfind("uid=", 0) == 0)
                parameters.erase(parameters.begin());
            result.push_back({parameters, entry->getValue<std::string>("body")});
        }
        return result;
    }

private:
    static inline std::unique_ptr<VelmoranFake> fake_;
};

}  // namespace Testing
