#pragma once

#include <Poco/Logger.h>
#include <Poco/MongoDB/Document.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
    // Records of one who, each (what, info), written with one insert: a request that does
    // many things at once records each.
    using Record = std::pair<std::string, std::string>;
    void logEach(const std::string& who, const std::vector<Record>& records);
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
    void writeEach(const std::string& who, const std::vector<Record>& records);
    // Runs a write; what it throws is logged and goes no further.
    void guarded(const std::function<void()>& write);
    // The record's document under a fresh id, when is now.
    static Poco::MongoDB::Document::Ptr recordOf(const std::string& who, const std::string& what,
                                                 const std::string& info);

    Poco::Logger& logger_;
    Settings settings_;
};

}  // namespace DataModel::AuditLog
