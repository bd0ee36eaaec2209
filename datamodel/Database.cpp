#include "datamodel/Database.h"

#include <Poco/Format.h>
#include <Poco/Timestamp.h>

#include <algorithm>

#include "datamodel/AuditEntry.h"
#include "datamodel/Measurement.h"

namespace DataModel::Cfg
{

const std::array<std::string, 9> Database::collectionOrder = {
    "measurement", "element", "schedule", "scheduled-event", "unscheduled-event",
    "study",       "version", "widget",   "audit-log"};

Database::Database(const std::string& name)
    : logger_(Poco::Logger::get("DataModel.Cfg.Database")), name_(normalizeName(name))
{
    addList<Measurement>();
    addList<AuditEntry>();
}

Database::~Database()
{
    for (auto it = lists_.rbegin(); it != lists_.rend(); ++it)
    {
        if (*it)
            (*it)->release(this);
    }
}

std::string Database::normalizeName(const std::string& name)
{
    static const std::string replaced = ". $*<>:|?/\"\\";
    std::string result = name;
    for (char& c : result)
    {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (replaced.find(c) != std::string::npos)
            c = '_';
    }
    return result;
}

bool Database::isAcceptableName(const std::string& name, const std::string& auditDatabase,
                                std::string& reason)
{
    if (name.empty())
    {
        reason = "the study name is empty";
        return false;
    }
    const bool hasControl =
        std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (hasControl)
    {
        reason = "the study name holds a control character";
        return false;
    }
    const std::string normalized = normalizeName(name);
    if (normalized.size() > 63)
    {
        reason = "the study name is longer than 63 bytes";
        return false;
    }
    const std::string reserved[] = {"ADMIN", "LOCAL", "CONFIG"};
    const bool isReserved =
        std::find(std::begin(reserved), std::end(reserved), normalized) != std::end(reserved);
    if (isReserved || (!auditDatabase.empty() && normalized == normalizeName(auditDatabase)))
    {
        reason = Poco::format("the study name '%s' names a reserved database", name);
        return false;
    }
    return true;
}

void Database::addMeasurement(const std::shared_ptr<Measurement>& item)
{
    list<Measurement>().add(item);
}

std::shared_ptr<Measurement> Database::findMeasurementById(const std::string& id) const
{
    return list<Measurement>().findById(id);
}

std::shared_ptr<Measurement> Database::findMeasurementIf(
    std::function<bool(const Measurement&)> predicate) const
{
    return list<Measurement>().findIf(std::move(predicate));
}

void Database::addAuditEntry(const std::shared_ptr<AuditEntry>& item)
{
    list<AuditEntry>().add(item);
}

std::shared_ptr<AuditEntry> Database::findAuditEntryById(const std::string& id) const
{
    return list<AuditEntry>().findById(id);
}

bool Database::forEachAuditEntry(std::function<bool(std::shared_ptr<AuditEntry>&)> callback) const
{
    return list<AuditEntry>().forEach(std::move(callback));
}

std::size_t Database::indexOf(const std::string& collection)
{
    const auto it = std::find(collectionOrder.begin(), collectionOrder.end(), collection);
    return static_cast<std::size_t>(it - collectionOrder.begin());
}

ItemListBase* Database::listOf(const std::string& collection) const
{
    const std::size_t index = indexOf(collection);
    return index < lists_.size() ? lists_[index].get() : nullptr;
}

void Database::add(const std::shared_ptr<CollectionItem>& item)
{
    if (!item)
        return;
    if (auto* target = listOf(item->collection()))
        target->addItem(item);
}

std::shared_ptr<CollectionItem> Database::find(const std::string& collection,
                                               const std::string& id) const
{
    const auto* target = listOf(collection);
    return target ? target->findItem(id) : nullptr;
}

void Database::allItems(std::vector<std::shared_ptr<CollectionItem>>& items) const
{
    for (const auto& itemList : lists_)
    {
        if (itemList)
            itemList->appendTo(items);
    }
}

bool Database::validate(const std::string& context, bool& ok, EdcConnector::Status& status)
{
    const Poco::Timestamp start;
    bool complete = true;
    if (const auto* studies = listOf("study"))
    {
        std::vector<std::shared_ptr<CollectionItem>> items;
        studies->appendTo(items);
        for (const auto& study : items)
        {
            if (!study->validate(context, ok, status))
            {
                complete = false;
                break;
            }
        }
    }
    logger_.information(Poco::format("Validation check '%s' [%?ims]", name_,
                                     static_cast<Poco::Int64>(start.elapsed() / 1000)));
    return complete;
}

void Database::remapIds(const std::map<std::string, std::string>& oldToNew)
{
    std::vector<std::shared_ptr<CollectionItem>> items;
    allItems(items);
    for (const auto& item : items)
        item->remapIds(oldToNew);
}

std::shared_ptr<Database> Database::clone(const Database& source)
{
    auto copy = std::make_shared<Database>(source.name());
    std::map<std::string, std::string> oldToNew;
    std::vector<std::shared_ptr<CollectionItem>> copies;
    for (const auto& itemList : source.lists_)
    {
        if (itemList)
            itemList->cloneInto(*copy, oldToNew, copies);
    }
    for (const auto& item : copies)
        item->remapIds(oldToNew);
    return copy;
}

}  // namespace DataModel::Cfg
