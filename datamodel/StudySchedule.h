#pragma once

#include <Poco/Logger.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/SequenceItem.h"

namespace DataModel::Cfg
{

class ScheduledEvent;

// One occasion of a study schedule (collection "element"): the scheduled events of the occasion
// in order, the one of them that is the occasion's reference point, and the capture server's
// occasion number.
class ScheduleElement : public SequenceItem
{
public:
    static constexpr const char* collectionName = "element";

    ScheduleElement(Database* database, const std::string& name, const std::string& description);

    // Factories: the element, registered in database (which must not be null).
    static std::shared_ptr<ScheduleElement> create(Database* database);
    static std::shared_ptr<ScheduleElement> createNamed(Database* database, const std::string& name,
                                                        const std::string& description);

    // Lists the event, gives it this element's branch and version and registers it in the
    // element's database. With isReference, the event becomes the reference point unless the
    // element has one already (then the first stays and an error is logged).
    void addScheduledEvent(const std::shared_ptr<ScheduledEvent>& event, bool isReference);

    const std::vector<std::string>& scheduledEventIds() const { return scheduledEventIds_; }
    // The id of the reference event, "" when none.
    std::string referencePoint() const { return referencePoint_; }
    int number() const { return number_; }
    void setNumber(int number) { number_ = number; }

    // Copies reference point, event ids and number, then the base fields.
    bool copyTo(ScheduleElement& other) const;

    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status) override;
    void remapIds(const IdMap& oldToNew) override;
    // A "_scheduled-events" that is not an array, or malformed links, throw.
    void fromMongoDB(const Poco::MongoDB::Document& document) override;
    void fromBson(Mongo::BsonLookup& document) override;
    void toMongoDB(Poco::MongoDB::Document& document) override;
    void toBson(Mongo::BsonWriter& document) override;

private:
    Poco::Logger& logger_;
    std::string referencePoint_;
    std::vector<std::string> scheduledEventIds_;
    int number_ = 0;
};

// A schedule of a study version (collection "schedule"): its elements in order.
class StudySchedule : public SequenceItem
{
public:
    static constexpr const char* collectionName = "schedule";

    StudySchedule(Database* database, const std::string& name, const std::string& description);

    // Factories: the schedule, registered in database (which must not be null).
    static std::shared_ptr<StudySchedule> create(Database* database);
    static std::shared_ptr<StudySchedule> createNamed(Database* database, const std::string& name,
                                                      const std::string& description);

    // Lists the element, gives it this schedule's version (its branch stays) and registers it in
    // the schedule's database.
    void addElement(const std::shared_ptr<ScheduleElement>& element);

    const std::vector<std::string>& elementIds() const { return elementIds_; }

    bool copyTo(StudySchedule& other) const;

    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status) override;
    void remapIds(const IdMap& oldToNew) override;
    // An "_elements" that is not an array, or malformed links, throw.
    void fromMongoDB(const Poco::MongoDB::Document& document) override;
    void toMongoDB(Poco::MongoDB::Document& document) override;

private:
    Poco::Logger& logger_;
    std::vector<std::string> elementIds_;
};

}  // namespace DataModel::Cfg
