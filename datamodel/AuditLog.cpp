/*
 * Writes request audit records to MongoDB and keeps failures away from the caller. A single record
 * is upserted, a batch goes out as one insert. Both run inside guarded(), which turns exceptions
 * into error log lines; an error that the server reports without an exception is logged by the
 * write itself. The writes read settings_ without a lock, so configure() has to be finished before
 * other threads log.
 */
#include "datamodel/AuditLog.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Format.h>
#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

#include <functional>

#include "datamodel/ObjectId.h"
#include "datamodel/WriteCheck.h"
#include "mongo/PooledClient.h"

namespace DataModel::AuditLog
{
namespace
{

Poco::FastMutex instanceMutex;
// Owns the log until the process exits; instance() hands out a plain pointer that callers must not
// delete.
std::shared_ptr<AuditLog> theInstance;

}  // namespace

AuditLog::AuditLog() : logger_(Poco::Logger::get("DataModel.AuditLog.AuditLog")) {}

AuditLog* AuditLog::instance()
{
    // The lock covers both the test and the creation, so two threads arriving together cannot each
    // create a log.
    Poco::FastMutex::ScopedLock lock(instanceMutex);
    if (!theInstance)
        theInstance.reset(new AuditLog());
    return theInstance.get();
}

void AuditLog::configure(const Settings& settings)
{
    settings_ = settings;
}

void AuditLog::logErasure(const std::string& who, const std::string& database,
                          const std::string& versionId, const std::string& why)
{
    log(who,
        versionId.empty() ? Poco::format("ERASED: study '%s'", database)
                          : Poco::format("ERASED: version '%s' of '%s'", versionId, database),
        why);
}

void AuditLog::log(const std::string& who, const std::string& what, const std::string& info)
{
    guarded([&] { write(who, what, info); });
}

void AuditLog::logEach(const std::string& who, const std::vector<Record>& records)
{
    // An empty batch returns before a client is taken.
    if (!records.empty())
        guarded([&] { writeEach(who, records); });
}

void AuditLog::guarded(const std::function<void()>& write)
{
    try
    {
        // Poco::Exception derives from std::exception, so its handler has to come first or
        // displayText() would never be used.
        write();
    }
    catch (const Poco::Exception& e)
    {
        logger_.error(Poco::format("exception: %s", e.displayText()));
    }
    catch (const std::exception& e)
    {
        // Poco::format takes a std::string for %s, hence the conversion of what().
        logger_.error(Poco::format("exception: %s", std::string(e.what())));
    }
    catch (...)
    {
        logger_.error("exception: ...");
    }
}

Poco::MongoDB::Document::Ptr AuditLog::recordOf(const std::string& who, const std::string& what,
                                                const std::string& info)
{
    // The time is that of building the record, in whole seconds, not that of the start of the
    // request.
    const std::string when =
        Poco::DateTimeFormatter::format(Poco::Timestamp(), Poco::DateTimeFormat::ISO8601_FORMAT);
    Poco::MongoDB::Document::Ptr record = new Poco::MongoDB::Document;
    record->add("_id", toObjectId(generateObjectId()));
    record->add("who", who);
    record->add("when", when);
    record->add("what", what);
    record->add("info", info);
    return record;
}

void AuditLog::write(const std::string& who, const std::string& what, const std::string& info)
{
    Mongo::PooledClient client(settings_.host, settings_.port);
    const Poco::MongoDB::Document::Ptr record = recordOf(who, what, info);
    // The fresh id matches no stored document, so the upsert inserts the record. If the same
    // update were sent again, it would find that record and replace it instead of adding a second
    // one.
    Poco::MongoDB::Document selector;
    selector.add("_id", record->get<Poco::MongoDB::ObjectId::Ptr>("_id"));
    const auto result = client.update(settings_.database, settings_.collection, selector, *record,
                                      Mongo::UPDATE_UPSERT);
    std::string error;
    if (!Cfg::isStored(result, error))
        logger_.error(Poco::format("database communication error: %s", error));
}

void AuditLog::writeEach(const std::string& who, const std::vector<Record>& records)
{
    Mongo::PooledClient client(settings_.host, settings_.port);
    std::vector<Poco::MongoDB::Document::Ptr> documents;
    // Each record gets its own id and time, so a long batch may span more than one second.
    for (const auto& [what, info] : records)
        documents.push_back(recordOf(who, what, info));
    const auto result = client.insert(settings_.database, settings_.collection, documents);
    if (!result.succeeded())
        logger_.error(Poco::format("database communication error: %s", result.errorMessage));
}

}  // namespace DataModel::AuditLog
