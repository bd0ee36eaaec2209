/*
 * Gives the studies already stored their indexes on a thread of its own, so that the constructor
 * does not wait for the database. The thread takes one study database at a time under that study's
 * lock, then looks at where other instances keep their leases. POCO exceptions end as log
 * warnings, and the destructor stops the work between studies and joins the thread.
 */
#include "StartupIndexes.h"

#include <Poco/Format.h>

#include "connectors/StudyDatabaseLease.h"
#include "connectors/StudyDatabaseLock.h"
#include "connectors/StudyLeaseHomes.h"
#include "datamodel/StudyIndexes.h"
#include "mongo/PooledClient.h"

// The thread may run before the constructor returns, and members are initialised in the order of
// their declaration, so thread_ has to be declared after everything run() uses.
StartupIndexes::StartupIndexes(const std::string& host, unsigned int port)
    : logger_(Poco::Logger::get("StartupIndexes")),
      host_(host),
      port_(port),
      thread_([this] { run(); })
{
}

// The flag is not looked at within a study, so the join can last as long as the one in progress.
StartupIndexes::~StartupIndexes()
{
    stopping_ = true;
    thread_.join();
}

void StartupIndexes::run()
{
    try
    {
        Mongo::PooledClient client(host_, port_);
        std::size_t studies = 0;
        for (const std::string& database : DataModel::Cfg::StudyIndexes::studyDatabases(client))
        {
            if (stopping_)
                break;
            if (ensureLocked(client, database))
                ++studies;
        }
        logger_.information(
            Poco::format("Stored studies given their indexes at start: %z", studies));
    }
    catch (const Poco::Exception& e)
    {
        logger_.warning(Poco::format(
            "The indexes of the stored studies could not be made at start (each study's next "
            "import, copy or sync makes them): %s",
            e.displayText()));
    }
    if (stopping_)
        return;
    // A separate try block, so that a failure while making indexes does not skip this check.
    try
    {
        Mongo::PooledClient client(host_, port_);
        StudyLeaseHomes::warnOfOthers(client, StudyDatabaseLease::settings().database);
    }
    catch (const Poco::Exception& e)
    {
        logger_.warning(Poco::format(
            "Where other instances keep their study leases could not be checked at start: %s",
            e.displayText()));
    }
}

// True once the indexes are ensured, false for a busy study. Any other exception passes to run()
// and ends its loop, leaving the remaining databases without their turn.
bool StartupIndexes::ensureLocked(Mongo::PooledClient& client, const std::string& database)
{
    try
    {
        // One attempt: a study busy now gets its indexes with its next import, copy or sync.
        const StudyDatabaseLock lock(database, host_, static_cast<int>(port_),
                                     std::chrono::milliseconds(0));
        // Under the lock: the study is still there and this taking is its newest.
        const auto stillStudy = [&]
        {
            // A fence of 0 counts as the lock being lost, and the throw leaves ensure() at that
            // point.
            if (lock.confirmFence(client) == 0)
                throw lock.lost();
        };
        DataModel::Cfg::StudyIndexes::ensure(client, database, stillStudy);
        return true;
    }
    catch (const StudyBusyException&)
    {
        logger_.information(Poco::format(
            "The indexes of '%s' were left to its next import, copy or sync: it is busy or no "
            "longer stored",
            database));
        return false;
    }
}
