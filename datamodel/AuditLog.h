#pragma once

#include <Poco/Logger.h>

#include <memory>
#include <string>

namespace DataModel::AuditLog
{

// Where the request-level audit log is written: the MongoDB server, database and collection.
struct Settings
{
    std::string host;
    unsigned int port = 0;
    std::string database;
    std::string collection;
};

// The process-wide request-level audit log: one MongoDB document per audited request,
// {"_id", "who", "when" (UTC, ISO 8601 with "Z"), "what", "info"}, written into the configured
// database and collection. configure() is called once at start-up, before any request thread
// runs; log() may then be called from any thread. A record that cannot be written is logged on
// "DataModel.AuditLog.AuditLog" and lost: no failure reaches the caller.
class AuditLog
{
public:
    // The one audit log, created on first use; never null, lives until the process exits.
    static AuditLog* instance();

    void configure(const Settings& settings);
    Settings settings() const { return settings_; }

    void log(const std::string& who, const std::string& what, const std::string& info);
    // The record of an erasure of stored documents, beside the request's own: "what" is
    // "ERASED: version '<versionId>' of '<database>'" ("ERASED: study '<database>'" for an
    // empty versionId, the whole study database), "info" why (the version's name, the cause).
    void logErasure(const std::string& who, const std::string& database,
                    const std::string& versionId, const std::string& why);

    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

private:
    AuditLog();
    void write(const std::string& who, const std::string& what, const std::string& info);

    Poco::Logger& logger_;
    Settings settings_;
};

}  // namespace DataModel::AuditLog
