#pragma once

#include <Poco/Logger.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/Generic.h"
#include "datamodel/KeyVal.h"
#include "datamodel/SequenceItem.h"

namespace DataModel
{

// The kind of a widget: a 32-bit code whose high 16 bits name a family that must fit the data
// type of the widget's measurements. Codes outside the table read "UNKNOWN".
class WidgetType
{
public:
    enum Code
    {
        UNKNOWN = -1,
        DIAL_DATE = 0x10001,
        DIAL_TIME = 0x10002,
        DIAL_DATE_TIME = 0x10003,
        KEYPAD_NUMBER = 0x20001,
        SPINNER_NUMBER = 0x20002,
        SLIDER_NUMBER = 0x20003,
        HORIZONTAL_BUTTON_BOOL = 0x40001,
        FIELD_TEXT = 0x80001,
        FIELD_STRING = 0x80002,
        UNKNOWN_BLOB = 0x100001,
        CAMERA_IMAGE = 0x100002,
        DIAL_ENUM = 0x200001,
        CALCULATE_BMI = 0x400001
    };
    // The one family whose widgets hold several measurements at fixed positions.
    static constexpr int compositeFamily = 0x400000;

    WidgetType(int code = UNKNOWN) : code_(code) {}  // NOLINT: a code is a widget type

    int code() const { return code_; }
    int family() const { return static_cast<int>(static_cast<unsigned>(code_) & 0xFFFF0000u); }
    bool isComposite() const { return family() == compositeFamily; }
    bool operator==(const WidgetType& other) const { return code_ == other.code_; }

    std::string toString() const;
    // Exact, case-sensitive match of one of the thirteen texts; anything else sets -1.
    void fromString(const std::string& text);

private:
    int code_;
};

namespace Cfg
{

class Measurement;

// The input control through which the patient app asks for one or more measurement values of an
// event (collection "widget"). It names its measurements by id in a fixed order, keeps one type
// information per measurement (the two lists are parallel while built here, but stored documents
// may give them different lengths, so every indexed read checks its bound), and may carry an
// app-information document and a condition. Type-information maps are shared, not copied, by
// typeInformationList() and copyTo().
class Widget : public SequenceItem
{
public:
    static constexpr const char* collectionName = "widget";

    Widget(Database* database, int widgetType, const std::string& name,
           const std::string& description);

    // Factories: the widget, registered in database (which must not be null).
    static std::shared_ptr<Widget> create(Database* database);
    static std::shared_ptr<Widget> createDialDate(Database* database, const std::string& name,
                                                  const std::string& description);
    static std::shared_ptr<Widget> createDialTime(Database* database, const std::string& name,
                                                  const std::string& description);
    static std::shared_ptr<Widget> createDialDateTime(Database* database, const std::string& name,
                                                      const std::string& description);
    static std::shared_ptr<Widget> createKeypadNumber(Database* database, const std::string& name,
                                                      const std::string& description);
    static std::shared_ptr<Widget> createHorizontalButtonBool(Database* database,
                                                              const std::string& name,
                                                              const std::string& description);
    static std::shared_ptr<Widget> createFieldText(Database* database, const std::string& name,
                                                   const std::string& description);
    static std::shared_ptr<Widget> createFieldString(Database* database, const std::string& name,
                                                     const std::string& description);
    static std::shared_ptr<Widget> createCameraImage(Database* database, const std::string& name,
                                                     const std::string& description);
    static std::shared_ptr<Widget> createDialEnum(Database* database, const std::string& name,
                                                  const std::string& description);

    // The default widget for a measurement of a registered database, holding the measurement as
    // its only entry, with the measurement's name, description and sequence; its branch and
    // version come from the event it is added to. Null, with two lines on standard output, for a
    // measurement without one of the eight data types. Malformed number or text limits in the
    // measurement's type information throw Poco::SyntaxException before anything is registered.
    static std::shared_ptr<Widget> createForMeasurement(
        const std::shared_ptr<Measurement>& measurement);

    DataModel::WidgetType widgetType() const { return widgetType_; }
    void setWidgetType(const DataModel::WidgetType& type) { widgetType_ = type; }

    // Appends a measurement whose data type fits the widget's family; one that does not fit (or a
    // null one) is logged and left out.
    void addMeasurement(const std::shared_ptr<Measurement>& measurement,
                        const std::shared_ptr<DataModel::KeyVal>& typeInformation);
    // Puts a measurement at a fixed position, growing both lists with empty ids and null type
    // information; no data type check. A position above 0 on a widget that is not composite is
    // logged and stored all the same (rebuilding stored widgets relies on it).
    void addMeasurementAt(unsigned index, const std::shared_ptr<Measurement>& measurement,
                          const std::shared_ptr<DataModel::KeyVal>& typeInformation);

    const std::vector<std::string>& measurementIds() const { return measurementIds_; }
    // "" when index is out of range.
    std::string measurementId(std::size_t index) const;
    // The first position of id, -1 when absent.
    int indexOfMeasurement(const std::string& id) const;
    bool hasMeasurement(const std::string& id) const { return indexOfMeasurement(id) >= 0; }
    // Null when index is out of range or the entry is null.
    std::shared_ptr<DataModel::KeyVal> typeInformation(unsigned index) const;
    std::vector<std::shared_ptr<DataModel::KeyVal>> typeInformationList() const
    {
        return typeInformation_;
    }

    std::shared_ptr<DataModel::Generic> appInformation() const { return appInformation_; }
    void setAppInformation(const std::shared_ptr<DataModel::Generic>& appInformation)
    {
        appInformation_ = appInformation;
    }
    bool hasAppInformation() const { return appInformation_ != nullptr; }
    std::shared_ptr<DataModel::Condition> condition() const { return condition_; }
    void setCondition(const std::shared_ptr<DataModel::Condition>& condition)
    {
        condition_ = condition;
    }
    bool hasCondition() const { return condition_ != nullptr; }

    // Copies type, type-information list (entries shared), app information and condition (deep
    // copies) and measurement ids, then the base fields; other is left without an id.
    bool copyTo(Widget& other) const;

    // Records a failure for each measurement or condition measurement that is missing, and for a
    // condition that uses a measurement without a value yet; answers false only when the base
    // check or the app information's stops the walk.
    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status) override;
    void remapIds(const IdMap& oldToNew) override;
    // Malformed "_measurements" links throw (Poco::NotFoundException, Poco::BadCastException);
    // the other keys are taken only when they have their own type.
    void fromMongoDB(const Poco::MongoDB::Document& document) override;
    void fromBson(Mongo::BsonLookup& document) override;
    void toMongoDB(Poco::MongoDB::Document& document) override;
    void toBson(Mongo::BsonWriter& document) override;

private:
    static std::shared_ptr<Widget> registered(Database* database, int widgetType,
                                              const std::string& name,
                                              const std::string& description);
    bool fits(const Measurement& measurement) const;

    Poco::Logger& logger_;
    DataModel::WidgetType widgetType_;
    std::vector<std::shared_ptr<DataModel::KeyVal>> typeInformation_;
    std::vector<std::string> measurementIds_;
    std::shared_ptr<DataModel::Generic> appInformation_;
    std::shared_ptr<DataModel::Condition> condition_;
};

}  // namespace Cfg
}  // namespace DataModel
