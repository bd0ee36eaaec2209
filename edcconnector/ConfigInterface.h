#pragma once

#include <map>
#include <string>

#include "datamodel/Status.h"

namespace DataModel::Cfg
{
class Database;
}

namespace EdcConnector
{

// What the administration handlers need of the capture server: logging study staff in and out,
// authorizing an operation on a study, and listing the studies offered to a session. Each
// operation fills the caller's status and returns true when it succeeded. An implementation is
// made per HTTP request and owned through a std::shared_ptr.
class ConfigInterface
{
public:
    // The access levels of validate.
    static constexpr int readAccess = 0;
    static constexpr int changeAccess = 1;  // creating or changing
    static constexpr int deleteAccess = 2;

    virtual ~ConfigInterface() = default;

    // On success the session id issued by the capture server and its time-out.
    virtual bool login(const std::string& user, const std::string& password, std::string& sessionId,
                       int& timeout, Status& status) = 0;
    virtual bool logout(const std::string& sessionId, Status& status) = 0;
    // Whether the session may work on the study named by protocolId at the access level; at
    // changeAccess and deleteAccess protocolRecordId receives the capture server's record id of
    // the study, from which its database name is made. A refusal leaves Status::notAuthorized.
    virtual bool validate(const std::string& sessionId, const std::string& protocolId,
                          std::string& protocolRecordId, int& accessLevel, Status& status) = 0;
    // Adds, for every study offered to the session, its database name mapped to the session's
    // right to change the study design ("yes" or another text).
    virtual bool getStudies(const std::string& sessionId,
                            std::map<std::string, std::string>& studies, Status& status) = 0;
    // Imports the design of the study protocolId as a new version named versionName, with
    // default widgets, into database, which holds the study item named protocolId; the version
    // is added to that item. On false the database holds what was made up to the failure and
    // is not to be stored. Validating and storing are the caller's.
    virtual bool getStudy(const std::string& sessionId, const std::string& protocolId,
                          const std::string& user, const std::string& versionName,
                          DataModel::Cfg::Database& database, Status& status) = 0;
    // The same without widgets, then carries the work of staff on the one version of stored
    // over to it, recording each decision as an audit entry named after user.
    virtual bool syncStudy(const std::string& sessionId, const std::string& protocolId,
                           const std::string& user, const std::string& versionName,
                           DataModel::Cfg::Database& stored, DataModel::Cfg::Database& database,
                           Status& status) = 0;
    // syncStudy in its two steps, so that a caller can read the capture server before it takes
    // the study's lock and load the stored version after: readSyncDesign imports the design
    // without widgets as getStudy does; mergeStoredVersion then carries the work of staff on the
    // one version of stored over to the version versionName of database.
    virtual bool readSyncDesign(const std::string& sessionId, const std::string& protocolId,
                                const std::string& versionName, DataModel::Cfg::Database& database,
                                Status& status) = 0;
    virtual bool mergeStoredVersion(const std::string& user, const std::string& versionName,
                                    DataModel::Cfg::Database& stored,
                                    DataModel::Cfg::Database& database, Status& status) = 0;
};

}  // namespace EdcConnector
