#pragma once

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <string>
#include <vector>

#include "edcconnector/VelmoranConnector.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StandInProcess.h"

namespace Testing
{

// The capture-server fake (testing/velmoran_fake.py) running for one test, with its controls.
class VelmoranFake
{
public:
    // fixture: a file below testing/fixtures/; extra: more command-line arguments. With
    // "--tls" among them the controls are reached over TLS too (without verification: they
    // are the test's own channel).
    explicit VelmoranFake(const std::string& fixture = "velmoran_demo.json",
                          const std::vector<std::string>& extra = {});

    // Connector settings that reach this fake with the default script paths.
    EdcConnector::VelmoranConnector::Settings settings(const std::string& scheme = "http") const;

    // Back to the fixture file, or to the fixture given as JSON text; clears sessions, faults
    // and the request log.
    void reset(const std::string& fixtureJson = "");
    // Adds a fault, given as the JSON text of one fault object or a list of them.
    void addFault(const std::string& json);
    // Replaces the study designs of the protocols that the JSON object names, keeping sessions,
    // faults and the request log.
    void changeDesigns(const std::string& json);
    // Applies edits to the designs (a JSON list; see testing/velmoran_design.py).
    void editDesigns(const std::string& json);
    // The request log: one object per request the scripts received.
    Poco::JSON::Array::Ptr requests();
    // The patient script's patients as the fake holds them now.
    Poco::JSON::Array::Ptr patients();
    // The decoded query parameters of a logged request, in order, as "name=value" texts.
    static std::vector<std::string> parameters(const Poco::JSON::Object::Ptr& entry);

    int port() const { return process_.port(); }
    // Stops the fake and starts it again on the same port: the connections to it end, and its
    // state, faults, request log and TLS sessions start over.
    void restart() { process_.restart(); }

private:
    std::string control(const std::string& method, const std::string& command,
                        const std::string& body = "");

    StandInProcess process_;
    bool tls_;
};

}  // namespace Testing
