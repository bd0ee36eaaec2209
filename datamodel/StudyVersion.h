#pragma once

#include <Poco/Logger.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/CollectionItem.h"

namespace DataModel::Cfg
{

class AuditEntry;
class StudySchedule;
class UnscheduledEvent;

// One configuration version of a study (collection "version"), to which every version-owned
// item points with "_version". It holds its state ("Draft" when new, "Published", "Invalid"),
// the study center's name and phone for the patient app, and, in order, the ids of its study
// schedules, unscheduled events and audit entries.
class StudyVersion : public CollectionItem
{
public:
    static constexpr const char* collectionName = "version";

    StudyVersion(Database* database, const std::string& name, const std::string& description);

    // Factories: the version, registered in database (which must not be null).
    static std::shared_ptr<StudyVersion> create(Database* database);
    static std::shared_ptr<StudyVersion> createNamed(Database* database, const std::string& name,
                                                     const std::string& description);

    std::string state() const { return state_; }
    // Moves along the state machine: "Published" from "Draft" or "Invalid", "Invalid" from any
    // state. Every other request (also "Draft", and any other text) is refused silently.
    void setState(const std::string& state);
    // Whether the state machine takes a version from held to requested (exact texts; "Invalid"
    // stays "Invalid", every other request of the state held is refused).
    static bool allowsStateChange(const std::string& held, const std::string& requested);

    std::string studyCenterName() const { return studyCenterName_; }
    void setStudyCenterName(const std::string& name) { studyCenterName_ = name; }
    std::string studyCenterPhone() const { return studyCenterPhone_; }
    void setStudyCenterPhone(const std::string& phone) { studyCenterPhone_ = phone; }

    const std::vector<std::string>& scheduleIds() const { return scheduleIds_; }
    const std::vector<std::string>& unscheduledEventIds() const { return unscheduledEventIds_; }
    const std::vector<std::string>& auditEntryIds() const { return auditEntryIds_; }

    // The adders list the child (ids are assigned first, no duplicate check), make this version
    // its owner and register it in this version's database.
    void addSchedule(const std::shared_ptr<StudySchedule>& schedule);
    void addUnscheduledEvent(const std::shared_ptr<UnscheduledEvent>& event);
    void addAuditEntry(const std::shared_ptr<AuditEntry>& entry);
    // name: who made the change; text: the change.
    void addNamedAuditEntry(const std::string& name, const std::string& text);
    // The same, about item.
    void addLinkedAuditEntry(const std::string& name, const std::string& text,
                             const std::shared_ptr<CollectionItem>& item);

    // The mark of a version being stored: which command stores it. Written as "_storing" while
    // set (MongoConnection::storeNewVersion sets it for the first write and takes it away with
    // the listing); never read back, so a loaded version carries none. Only a version stored
    // with it is ever erased as unfinished.
    static constexpr const char* storingField = "_storing";
    void setStoringMark(const std::string& command) { storingMark_ = command; }

    // Copies the three lists and the study center fields (not the state), then the base fields.
    bool copyTo(StudyVersion& other) const;

    // The version's own id as stored ("_" while none is assigned).
    std::string versionId() const override { return currentId(); }
    // An "Invalid" version is recorded as a failure; a missing child stops the walk.
    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status) override;
    void remapIds(const IdMap& oldToNew) override;
    // A link array that is not an array, or malformed links, throw; a missing one reads empty.
    void fromMongoDB(const Poco::MongoDB::Document& document) override;
    void toMongoDB(Poco::MongoDB::Document& document) override;

private:
    Poco::Logger& logger_;
    std::string state_ = "Draft";
    std::vector<std::string> scheduleIds_;
    std::vector<std::string> unscheduledEventIds_;
    std::vector<std::string> auditEntryIds_;
    std::string studyCenterName_;
    std::string studyCenterPhone_;
    std::string storingMark_;
};

}  // namespace DataModel::Cfg
