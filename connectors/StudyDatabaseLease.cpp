#include "connectors/StudyDatabaseLease.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Environment.h>
#include <Poco/Format.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Process.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

#include "connectors/StudyLeaseHomes.h"
#include "datamodel/StudyInfo.h"
#include "mongo/MajorityWrites.h"
#include "mongo/PooledClient.h"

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

// An integer field as stored (32 or 64 bits), 0 when absent or of another type.
Poco::Int64 storedInteger(const Poco::MongoDB::Document& document, const std::string& name)
{
    if (document.isType<Poco::Int64>(name))
        return document.get<Poco::Int64>(name);
    if (document.isType<Poco::Int32>(name))
        return document.get<Poco::Int32>(name);
    return 0;
}

// A lease document of another owner as a waiter of this process last saw it, and since when
// (monotonic): one seen unchanged for a whole lease time is no longer renewed. Kept across
// requests, since a request waits for less than a lease time.
struct Sighting
{
    std::string document;
    std::chrono::steady_clock::time_point since;
};
std::mutex sightingsMutex;

std::map<std::string, Sighting>& sightings()
{
    static std::map<std::string, Sighting> seen;
    return seen;
}

void forgetSighting(const std::string& studyDatabase)
{
    const std::lock_guard<std::mutex> guard(sightingsMutex);
    sightings().erase(studyDatabase);
}

std::chrono::steady_clock::rep ticksNow()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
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
    forgetSighting(studyDatabase_);
    try
    {
        raiseFence();
    }
    catch (...)
    {
        giveUp();
        throw;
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

bool StudyDatabaseLease::isLost() const
{
    if (taken_)
        return true;
    // Renewed every third of the lease; a waiter takes it over after a whole lease unchanged.
    // A renewal that is only slow (a busy server) is no failure: the fence decides for it.
    const auto silence = std::chrono::steady_clock::duration(ticksNow() - renewedAt_.load());
    return failing_ && silence > std::chrono::milliseconds(settings_.leaseSeconds * 2000 / 3);
}

bool StudyDatabaseLease::tryTake()
{
    // Before the read: the lease counts from no later than the write that takes it.
    const auto attempt = ticksNow();
    Mongo::PooledClient client(host_, port_);
    const auto stored =
        client.findOne(settings_.database, collectionName, idFilter(studyDatabase_));
    bool taken = false;
    if (!stored)
        taken = insertFresh();
    else if (stored->get<std::string>("owner", "") == owner_ || unchangedForALease(*stored))
        taken = takeOver(*stored);
    if (taken)
        renewedAt_ = attempt;
    return taken;
}

bool StudyDatabaseLease::unchangedForALease(const Poco::MongoDB::Document& stored) const
{
    const std::string seen = stored.toString();
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> guard(sightingsMutex);
    Sighting& sighting = sightings()[studyDatabase_];
    if (sighting.document != seen)
    {
        sighting = {seen, now};
        return false;
    }
    return now - sighting.since >= std::chrono::seconds(settings_.leaseSeconds);
}

Poco::Int64 StudyDatabaseLease::nextEpoch(Poco::Int64 leaseEpoch)
{
    // The study document keeps the newest epoch also where the lease document was lost (a
    // rollback, a deletion by hand): a new taking never repeats an epoch the fence has seen.
    Poco::Int64 newest = leaseEpoch;
    fences_ = studyFences();
    for (const auto& study : fences_)
        newest =
            std::max(newest, storedInteger(*study, DataModel::Cfg::HeldStudyLock::fenceEpochField));
    return newest + 1;
}

std::vector<Poco::MongoDB::Document::Ptr> StudyDatabaseLease::studyFences() const
{
    // The whole "study" collection: it holds one document.
    Mongo::FindOptions options;
    options.projection = new Poco::MongoDB::Document;
    options.projection->add("_id", 1).add(DataModel::Cfg::HeldStudyLock::fenceEpochField, 1);
    return Mongo::PooledClient(host_, port_)
        .find(studyDatabase_, DataModel::Cfg::StudyInfo::collectionName, Poco::MongoDB::Document(),
              options);
}

bool StudyDatabaseLease::insertFresh()
{
    const Poco::Int64 epoch = nextEpoch(0);
    Poco::MongoDB::Document lease = idFilter(studyDatabase_);
    lease.add("owner", owner_);
    lease.add("epoch", epoch);
    lease.add("renewals", static_cast<Poco::Int64>(0));
    lease.add("expires", expiry());
    // A concurrent insert of the same id wins; this one is refused as a duplicate.
    const auto result =
        Mongo::PooledClient(host_, port_).insert(settings_.database, collectionName, lease);
    if (!result.succeeded())
        return false;
    epoch_ = epoch;
    refuseUnconfirmed(result);
    return true;
}

bool StudyDatabaseLease::takeOver(const Poco::MongoDB::Document& stored)
{
    // Only the lease as it was read: another instance taking or renewing it changes it.
    Poco::MongoDB::Document filter;
    std::vector<std::string> names;
    stored.elementNames(names);
    for (const std::string& name : names)
        filter.addElement(stored.get(name));
    const Poco::Int64 epoch = nextEpoch(storedInteger(stored, "epoch"));
    Poco::MongoDB::Document update;
    update.addNewDocument("$set")
        .add("owner", owner_)
        .add("epoch", epoch)
        .add("renewals", static_cast<Poco::Int64>(0))
        .add("expires", expiry());
    const auto result = Mongo::PooledClient(host_, port_)
                            .update(settings_.database, collectionName, filter, update);
    if (!result.succeeded() || result.matched == 0)
        return false;
    epoch_ = epoch;
    refuseUnconfirmed(result);
    const std::string owner = stored.get<std::string>("owner", "");
    if (owner != owner_)
        logger_.warning(Poco::format(
            "Took over the lease of '%s' from '%s' (expected to expire at %s), unchanged for %d s",
            studyDatabase_, owner,
            timeText(stored.get<Poco::Timestamp>("expires", Poco::Timestamp(0))),
            settings_.leaseSeconds));
    return true;
}

void StudyDatabaseLease::refuseUnconfirmed(const Mongo::WriteResult& taking)
{
    if (!taking.hasWriteConcernError)
        return;
    // A taking that a majority did not confirm may be rolled back: it is no lease.
    logger_.error(
        Poco::format("The lease of '%s' was taken without the confirmation of a "
                     "majority (%s): it is given up",
                     studyDatabase_, taking.errorMessage));
    giveUp();
    throw busy(studyDatabase_);
}

void StudyDatabaseLease::raiseFence()
{
    // Every study document of the database names this taking from now on, unless a newer one
    // raised it meanwhile; the commit points require it. Nothing matches where no study
    // document is stored: the first one is stored with the fence.
    // Each by its id, so that the update is served by the "_id" index.
    using DataModel::Cfg::HeldStudyLock;
    Mongo::PooledClient client(host_, port_);
    // The study documents as the taking read them.
    for (const auto& study : fences_)
    {
        Poco::MongoDB::Array::Ptr either = new Poco::MongoDB::Array;
        either->addNewDocument("0")
            .addNewDocument(HeldStudyLock::fenceEpochField)
            .add("$lt", epoch_);
        either->addNewDocument("1")
            .addNewDocument(HeldStudyLock::fenceEpochField)
            .add("$exists", false);
        Poco::MongoDB::Document filter;
        filter.addElement(study->get("_id"));
        filter.add("$or", either);
        Poco::MongoDB::Document update;
        update.addNewDocument("$set")
            .add(HeldStudyLock::fenceEpochField, epoch_)
            .add(HeldStudyLock::fenceHolderField, owner_);
        client.update(studyDatabase_, DataModel::Cfg::StudyInfo::collectionName, filter, update);
    }
}

void StudyDatabaseLease::renewWhileHeld()
{
    const auto interval = std::chrono::milliseconds(settings_.leaseSeconds * 1000 / 3);
    const Mongo::MajorityWrites durable;  // a renewal must not be rolled back either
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
    const auto attempt = ticksNow();
    try
    {
        Poco::MongoDB::Document filter = idFilter(studyDatabase_);
        filter.add("owner", owner_);
        filter.add("epoch", epoch_);
        Poco::MongoDB::Document update;
        // The count changes the document at every renewal, which tells waiters it is renewed.
        update.addNewDocument("$set").add("expires", expiry()).add("renewals", ++renewals_);
        // A client of the lease pool: the work this lease guards may hold every other one.
        const auto result = Mongo::PooledClient(host_, port_, Mongo::ClientPool::Purpose::leases)
                                .update(settings_.database, collectionName, filter, update);
        if (result.succeeded() && result.hasWriteConcernError)
        {
            failing_ = true;
            logger_.error(Poco::format("Renewing the lease of '%s' was not confirmed: %s",
                                       studyDatabase_, result.errorMessage));
        }
        else if (result.succeeded() && result.matched == 0)
        {
            taken_ = true;
            logger_.error(Poco::format(
                "The lease of '%s' was lost: another request took it over; the request that "
                "held it stops before its next write that counts",
                studyDatabase_));
        }
        else if (!result.succeeded())
        {
            failing_ = true;
            logger_.error(Poco::format("Renewing the lease of '%s' failed: %s", studyDatabase_,
                                       result.errorMessage));
        }
        else
        {
            renewedAt_ = attempt;
            failing_ = false;
        }
    }
    catch (const Poco::Exception& e)
    {
        failing_ = true;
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
        filter.add("epoch", epoch_);
        Mongo::PooledClient(host_, port_)
            .remove(settings_.database, collectionName, filter, Mongo::DeleteScope::OneMatch);
    }
    catch (const Poco::Exception& e)
    {
        // It is taken over by itself.
        logger_.error(Poco::format("Giving up the lease of '%s' failed: %s", studyDatabase_,
                                   e.displayText()));
    }
}
