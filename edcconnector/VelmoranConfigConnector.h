#pragma once

#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <memory>

#include "edcconnector/ConfigInterface.h"
#include "edcconnector/VelmoranConnector.h"

namespace DataModel::Cfg
{
class StudyInfo;
class StudyVersion;
}  // namespace DataModel::Cfg

namespace EdcConnector
{

// The configuration connector: the administration script's login, logout, authorization and
// study list requests, and the import and synchronization of a study's design. It keeps no session
// state: the session id travels in the client's token and the capture server checks it on every
// call. Made per HTTP request, used by its thread.
class VelmoranConfigConnector : public ConfigInterface, public VelmoranConnector
{
public:
    explicit VelmoranConfigConnector(const VelmoranConnector::Settings& settings);

    bool login(const std::string& user, const std::string& password, std::string& sessionId,
               int& timeout, Status& status) override;
    bool logout(const std::string& sessionId, Status& status) override;
    // An empty protocol id, or a reply without the study's "Protocol" record, is refused at
    // every level; levels 1 and 2 also need the right "yes".
    bool validate(const std::string& sessionId, const std::string& protocolId,
                  std::string& protocolRecordId, int& accessLevel, Status& status) override;
    bool getStudies(const std::string& sessionId, std::map<std::string, std::string>& studies,
                    Status& status) override;
    bool getStudy(const std::string& sessionId, const std::string& protocolId,
                  const std::string& user, const std::string& versionName,
                  DataModel::Cfg::Database& database, Status& status) override;
    bool syncStudy(const std::string& sessionId, const std::string& protocolId,
                   const std::string& user, const std::string& versionName,
                   DataModel::Cfg::Database& stored, DataModel::Cfg::Database& database,
                   Status& status) override;
    bool readSyncDesign(const std::string& sessionId, const std::string& protocolId,
                        const std::string& versionName, DataModel::Cfg::Database& database,
                        Status& status) override;
    bool mergeStoredVersion(const std::string& user, const std::string& versionName,
                            DataModel::Cfg::Database& stored, DataModel::Cfg::Database& database,
                            Status& status) override;

private:
    // A request to the administration script for "name"; the second form adds the session.
    VelmoranRequest adminRequest(const std::string& name) const;
    VelmoranRequest sessionRequest(const std::string& name, const std::string& sessionId) const;
    // A failure callback that reads the reply's message behind the prefix and returns false.
    Callback refusal(Status& status, const std::string& prefix);
    bool refuse(Status& status);
    // Runs one importer over the study into database.
    bool import(const std::string& sessionId, const std::string& protocolId,
                const std::string& versionName, bool createWidgets,
                DataModel::Cfg::Database& database, Status& status,
                std::shared_ptr<DataModel::Cfg::StudyVersion>& version,
                std::shared_ptr<DataModel::Cfg::StudyInfo>& study);
    // Describes the new version with the note and the current UTC time and lists it in the study.
    void finish(const std::string& note,
                const std::shared_ptr<DataModel::Cfg::StudyVersion>& version,
                const std::shared_ptr<DataModel::Cfg::StudyInfo>& study);

    Poco::Logger& logger_;
    // When the synchronization's read of the design began, for its success message.
    Poco::Timestamp syncStart_;
};

}  // namespace EdcConnector
