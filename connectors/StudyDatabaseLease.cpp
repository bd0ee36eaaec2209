#include "connectors/StudyDatabaseLease.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Environment.h>
#include <Poco/Format.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Process.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "connectors/StudyLeaseHomes.h"
#include "mongo/ClientLease.h"

POCO_IMPLEMENT_EXCEPTION(StudyBusyException, Poco::Exception, "Study busy")

const std::string StudyDatabaseLease::collectionName = "study-lease";

namespace
{
std::mutex settingsMutex;

StudyDatabaseLease::Settings& currentSettings()
{
    static StudyDatabaseLease::Settings settings;
    return settings;
}

// Host, process id and a random part: process ids repeat across machines and restarts.
const std::string& processId()
{
    static const std::string id = []
    {
        std::random_device random;
        return Poco::format("%s/%d/%s", Poco::Environment::nodeName(),
                            static_cast<int>(Poco::Process::id()),
                            Poco::NumberFormatter::formatHex(random(), 8));
    }();
    return id;
}

// The first pause between attempts, and the longest: a short first pause answers a quick
// holder soon, the longest keeps waiters from polling MongoDB hard.
constexpr std::chrono::milliseconds kFirstPause{25};
constexpr std::chrono::milliseconds kLongestPause{500};

Poco::MongoDB::Document idFilter(const std::string& studyDatabase)
{
    Poco::MongoDB::Document filter;
    filter.add("_id", studyDatabase);
    return filter;
}

std::string timeText(const Poco::Timestamp& time)
{
    return Poco::DateTimeFormatter::format(time, Poco::DateTimeFormat::ISO8601_FRAC_FORMAT);
}
}  // namespace

void StudyDatabaseLease::configure(const Settings& settings)
{
    const std::lock_guard<std::mutex> guard(settingsMutex);
    currentSettings() = settings;
}

StudyDatabaseLease::Settings StudyDatabaseLease::settings()
{
    const std::lock_guard<std::mutex> guard(settingsMutex);
    return currentSettings();
}

StudyBusyException StudyDatabaseLease::busy(const std::string& studyDatabase)
{
    return StudyBusyException(
        Poco::format("the study '%s' is being changed by another request; try again in %s s",
                     studyDatabase, retryAfter()));
}

std::string StudyDatabaseLease::retryAfter()
{
    return std::to_string(std::max(1, settings().waitSeconds));
}

std::string StudyDatabaseLease::ownerId()
{
    std::ostringstream thread;
    thread << std::this_thread::get_id();
    return processId() + "/" + thread.str();
}

StudyDatabaseLease::StudyDatabaseLease(const std::string& host, int port,
                                       const std::string& studyDatabase,
                                       std::chrono::steady_clock::time_point deadline)
    : logger_(Poco::Logger::get("StudyDatabaseLease")),
      host_(host),
      port_(static_cast<unsigned int>(port)),
      studyDatabase_(studyDatabase),
      owner_(ownerId()),
      settings_(settings())
{
    StudyLeaseHomes::requireNoOther(settings_.database);
    std::chrono::milliseconds pause = kFirstPause;
    while (!tryTake())
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            throw busy(studyDatabase_);
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
    renewer_ = std::thread([this] { renewWhileHeld(); });
}

StudyDatabaseLease::~StudyDatabaseLease()
{
    {
        const std::lock_guard<std::mutex> guard(stopMutex_);
        stop_ = true;
    }
    stopped_.notify_all();
    renewer_.join();
    giveUp();
}

Poco::Timestamp StudyDatabaseLease::expiry() const
{
    return Poco::Timestamp() + static_cast<Poco::Timestamp::TimeDiff>(settings_.leaseSeconds) *
                                   Poco::Timestamp::resolution();
}

bool StudyDatabaseLease::tryTake()
{
    Mongo::ClientLease client(host_, port_);
    const auto stored =
        client.findOne(settings_.database, collectionName, idFilter(studyDatabase_));
    if (!stored)
        return insertFresh();
    const std::string owner = stored->get<std::string>("owner", "");
    const Poco::Timestamp expires = stored->get<Poco::Timestamp>("expires", Poco::Timestamp(0));
    if (owner != owner_ && expires > Poco::Timestamp())
        return false;
    return takeOver(owner, expires);
}

bool StudyDatabaseLease::insertFresh()
{
    Poco::MongoDB::Document lease = idFilter(studyDatabase_);
    lease.add("owner", owner_);
    lease.add("expires", expiry());
    // A concurrent insert of the same id wins; this one is refused as a duplicate.
    return Mongo::ClientLease(host_, port_)
        .insert(settings_.database, collectionName, lease)
        .succeeded();
}

bool StudyDatabaseLease::takeOver(const std::string& owner, const Poco::Timestamp& expires)
{
    // Only the lease as it was read: another instance taking it at the same time changes it.
    Poco::MongoDB::Document filter = idFilter(studyDatabase_);
    filter.add("owner", owner);
    filter.add("expires", expires);
    Poco::MongoDB::Document update;
    update.addNewDocument("$set").add("owner", owner_).add("expires", expiry());
    const auto result =
        Mongo::ClientLease(host_, port_).update(settings_.database, collectionName, filter, update);
    if (!result.succeeded() || result.matched == 0)
        return false;
    if (owner != owner_)
        logger_.warning(Poco::format("Took over the lease of '%s' from '%s', expired at %s",
                                     studyDatabase_, owner, timeText(expires)));
    return true;
}

void StudyDatabaseLease::renewWhileHeld()
{
    const auto interval = std::chrono::milliseconds(settings_.leaseSeconds * 1000 / 3);
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stopped_.wait_for(lock, interval, [this] { return stop_; }))
    {
        lock.unlock();
        renew();
        lock.lock();
    }
}

void StudyDatabaseLease::renew()
{
    try
    {
        Poco::MongoDB::Document filter = idFilter(studyDatabase_);
        filter.add("owner", owner_);
        Poco::MongoDB::Document update;
        update.addNewDocument("$set").add("expires", expiry());
        const auto result = Mongo::ClientLease(host_, port_)
                                .update(settings_.database, collectionName, filter, update);
        if (result.succeeded() && result.matched == 0)
            logger_.error(Poco::format(
                "The lease of '%s' was lost: it expired and another request took it over",
                studyDatabase_));
        else if (!result.succeeded())
            logger_.error(Poco::format("Renewing the lease of '%s' failed: %s", studyDatabase_,
                                       result.errorMessage));
    }
    catch (const Poco::Exception& e)
    {
        logger_.error(
            Poco::format("Renewing the lease of '%s' failed: %s", studyDatabase_, e.displayText()));
    }
}

void StudyDatabaseLease::giveUp()
{
    try
    {
        Poco::MongoDB::Document filter = idFilter(studyDatabase_);
        filter.add("owner", owner_);
        Mongo::ClientLease(host_, port_)
            .remove(settings_.database, collectionName, filter, Mongo::DeleteScope::OneMatch);
    }
    catch (const Poco::Exception& e)
    {
        // It expires by itself.
        logger_.error(Poco::format("Giving up the lease of '%s' failed: %s", studyDatabase_,
                                   e.displayText()));
    }
}
